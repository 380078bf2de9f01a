// Puts the daemon's globals into the state of one node of a small network whose advertisements
// have all arrived, so that a test can ask that node's questions without any sockets.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_state.h"
#include "tovrin.h"

namespace view {

struct Node {
  std::vector<uint32_t> links;
  std::vector<std::string> users;
  std::vector<std::string> channels;
};
using Network = std::map<uint32_t, Node>;

// Line 1-2-3-4 and the star with centre 1 and leaves 2, 3 and 4.
inline Network line4(std::vector<std::string> at1 = {}, std::vector<std::string> at4 = {}) {
  return {{1, {{2}, {}, at1}}, {2, {{1, 3}, {}, {}}}, {3, {{2, 4}, {}, {}}}, {4, {{3}, {}, at4}}};
}
inline Network star(std::vector<std::string> at3 = {}, std::vector<std::string> at4 = {}) {
  return {{1, {{2, 3, 4}, {}, {}}}, {2, {{1}, {}, {}}}, {3, {{1}, {}, at3}}, {4, {{1}, {}, at4}}};
}

template <std::size_t N>
void putNames(std::array<std::array<char, N>, kMaxNames>& slots, uint32_t& count,
              const std::vector<std::string>& names) {
  count = static_cast<uint32_t>(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    slots[i].fill('\0');
    const Name n = toName(names[i]);
    std::copy(n.begin(), n.end(), slots[i].begin());
  }
}

// Empties the daemon's own tables and control slots (not the sockets).
inline void resetDaemon() {
  daemon_state::clearTables();
  channelList.clear();
  for (auto& slot : connections) {
    slot.usock = 0;
    slot.buffer.fill('\0');
  }
  tcpIndex = 0;
}

// Node `me` as configured with its neighbours in `net`, holding the advertisement of every
// node in `stored` (all other nodes, in ascending order, when empty) as `net` describes them.
inline void viewFrom(uint32_t me, const Network& net, std::vector<uint32_t> stored = {}) {
  resetDaemon();
  if (stored.empty()) {
    for (const auto& [id, node] : net)
      if (id != me) stored.push_back(id);
  }
  const Node& self = net.at(me);
  curr_node_config_file.size = 0;
  auto addLine = [](uint32_t id) { return daemon_state::addConfigLine(id, 0); };
  curr_node_config_entry = addLine(me);
  neighbors = 0;
  for (uint32_t n : self.links) neighborNodes[neighbors++] = addLine(n);
  curr_nodeID = me;
  argList.nodeID = me;

  for (uint32_t id : stored) {
    const Node& node = net.at(id);
    Message& m = host.LSA[host.lsaStored++];
    m.type = kTypeAdvertisement;
    m.nodeID = id;
    m.seqnum = 1;
    m.numLinkEntries = static_cast<uint32_t>(node.links.size());
    std::copy(node.links.begin(), node.links.end(), m.linkEntries.begin());
    putNames(m.userEntries, m.numUserEntries, node.users);
    putNames(m.channelEntries, m.numChannelEntries, node.channels);
  }
  routingTable.size = 0;
  calcRoutingTable(routingTable, me);
  for (int32_t i = 0; i < host.lsaStored; ++i) updateEntries(host.LSA[i].nodeID, host.LSA[i]);
}

// The hops of the cached entry for (channel, source), or nothing when there is no such entry.
inline std::optional<std::vector<uint32_t>> cachedHops(const std::string& channel,
                                                       uint32_t source) {
  const ChanTable& t = host.chanTable;
  for (uint32_t i = 0; i < t.size; ++i) {
    if (t.target[i] == toName(channel) && t.source[i] == source)
      return std::vector<uint32_t>(t.hops[i].begin(), t.hops[i].begin() + t.numHops[i]);
  }
  return std::nullopt;
}

}  // namespace view
