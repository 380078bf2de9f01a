// Set-up that the daemon's unit tests and the fuzz drivers share: the daemon's globals as a node
// has them when it starts, and advertisements as a neighbour sends them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrin.h"

namespace daemon_state {

constexpr uint32_t kLoopback = 0x7F000001u;

// No stored advertisements, no users or channels of its own, nothing queued, no routes; quiet.
inline void clearTables() {
  host.numUsers = 0;
  host.numChannel = 0;
  host.lsaStored = 0;
  host.seqnum = 0;
  host.userTable.size = 0;
  host.chanTable.size = 0;
  lsaQ.size = 0;
  routingTable.size = 0;
  argList.verbose = 0;
}

// Advertisements every second, neighbours dead after 3 silent seconds, resends after 1, stored
// advertisements kept for 120 seconds.
inline void useShortTimers() {
  argList.lsa_timeout = 120;
  argList.advertisement_cycle_time = 1;
  argList.neighbor_timeout = 3;
  argList.retransmission_timeout = 1;
}

// Appends node `id` at `port` on loopback to the configuration file the daemon read.
inline rt_config_entry_t* addConfigLine(uint32_t id, uint16_t port) {
  rt_config_entry_t& e = curr_node_config_file.entries[curr_node_config_file.size++];
  e = {id, kLoopback, port, 0, 0};
  return &e;
}

// An advertisement of node `origin` as a neighbour sends it, in the wire format.
inline Datagram advertisementDatagram(uint32_t origin, uint32_t seqnum,
                                      const std::vector<uint32_t>& links,
                                      const std::vector<std::string>& users,
                                      const std::vector<std::string>& channels) {
  Message m{};
  m.cVersion = 1;
  m.cTTL = 120;
  m.type = kTypeAdvertisement;
  m.nodeID = origin;
  m.seqnum = seqnum;
  m.numLinkEntries = static_cast<uint32_t>(links.size());
  std::copy(links.begin(), links.end(), m.linkEntries.begin());
  m.numUserEntries = static_cast<uint32_t>(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const Name n = toName(users[i]);
    std::copy(n.begin(), n.end(), m.userEntries[i].begin());
  }
  m.numChannelEntries = static_cast<uint32_t>(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    const Name n = toName(channels[i]);
    std::copy(n.begin(), n.end(), m.channelEntries[i].begin());
  }
  Datagram d;
  writePacket(m, d);
  return d;
}

}  // namespace daemon_state
