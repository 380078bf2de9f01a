// Networks of known shape for the daemon's benchmarks, loaded into its globals as the state of
// one node whose store holds every other node's advertisement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrin.h"

namespace topology {

// links[i] are the neighbours of node i + 1.
using Links = std::vector<std::vector<uint32_t>>;

inline Links line(uint32_t n) {
  Links links(n);
  for (uint32_t i = 1; i < n; ++i) {
    links[i - 1].push_back(i + 1);
    links[i].push_back(i);
  }
  return links;
}

inline Links ring(uint32_t n) {
  Links links = line(n);
  links[0].push_back(n);
  links[n - 1].push_back(1);
  return links;
}

// `rows` x `columns`, node IDs row by row from 1.
inline Links grid(uint32_t rows, uint32_t columns) {
  Links links(rows * columns);
  auto id = [columns](uint32_t r, uint32_t c) { return r * columns + c + 1; };
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      auto& here = links[id(r, c) - 1];
      if (r > 0) here.push_back(id(r - 1, c));
      if (c > 0) here.push_back(id(r, c - 1));
      if (c + 1 < columns) here.push_back(id(r, c + 1));
      if (r + 1 < rows) here.push_back(id(r + 1, c));
    }
  }
  return links;
}

inline void putName(std::array<char, kNameSlot>& slot, const std::string& name) {
  slot.fill('\0');
  const Name n = toName(name);
  std::copy(n.begin(), n.end(), slot.begin());
}

// Node `me` of the network, holding every other node's advertisement; each node advertises
// `channels` (the same names everywhere) and one user.
inline void load(const Links& links, uint32_t me, const std::vector<std::string>& channels = {}) {
  host = routingNode{};
  lsaQ.size = 0;
  routingTable.size = 0;
  channelList.clear();
  argList.verbose = 0;
  curr_node_config_file.size = 0;
  auto addLine = [](uint32_t id) {
    rt_config_entry_t& e = curr_node_config_file.entries[curr_node_config_file.size++];
    e = {id, 0x7F000001u, 0, 0, 0};
    return &e;
  };
  curr_node_config_entry = addLine(me);
  curr_nodeID = me;
  argList.nodeID = me;
  neighbors = 0;
  for (uint32_t n : links[me - 1]) neighborNodes[neighbors++] = addLine(n);
  for (uint32_t id = 1; id <= links.size(); ++id) {
    if (id == me) continue;
    Message& m = host.LSA[host.lsaStored++];
    m.type = kTypeAdvertisement;
    m.nodeID = id;
    m.seqnum = 1;
    const auto& own = links[id - 1];
    m.numLinkEntries = static_cast<uint32_t>(own.size());
    std::copy(own.begin(), own.end(), m.linkEntries.begin());
    m.numUserEntries = 1;
    putName(m.userEntries[0], "user" + std::to_string(id));
    m.numChannelEntries = static_cast<uint32_t>(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) putName(m.channelEntries[c], channels[c]);
  }
  calcRoutingTable(routingTable, me);
  for (int32_t i = 0; i < host.lsaStored; ++i) updateEntries(host.LSA[i].nodeID, host.LSA[i]);
}

}  // namespace topology
