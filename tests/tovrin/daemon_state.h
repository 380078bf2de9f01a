// The daemon's globals as a node has them when it starts: the pieces of set-up that the unit
// tests' fixtures and the fuzz drivers share.
#pragma once

#include <cstdint>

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

}  // namespace daemon_state
