// Shortest paths: every link costs 1, so the tentative list is a FIFO and the search is
// breadth-first, with ties on the next hop broken toward the smallest node ID.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tovrin.h"

namespace {

uint32_t ownID() {
  return curr_node_config_entry->nodeID;
}

// The IDs of the stored advertisements side by side, in store order. Each stored Message is
// kilobytes long, so a scan of the store touches a distant cache line per entry; the search
// asks "is this node stored?" for every link it follows and asks it here instead.
class StoredIDs {
 public:
  StoredIDs() {
    const int32_t stored = host.lsaStored < 0 ? 0 : std::min(host.lsaStored, kMaxNodes);
    for (int32_t i = 0; i < stored; ++i) ids_[count_++] = host.LSA[i].nodeID;
  }
  // As findLSA: the first position that holds the ID, or -1.
  int32_t find(uint32_t nodeID) const {
    for (int32_t i = 0; i < count_; ++i)
      if (ids_[i] == nodeID) return i;
    return -1;
  }
  bool has(uint32_t nodeID) const { return find(nodeID) >= 0; }

 private:
  std::array<uint32_t, kMaxNodes> ids_{};
  int32_t count_ = 0;
};

// The links of `nodeID` as the search follows them: this node's configured neighbours that are
// alive, or another node's advertised links that lead to a live node or to this node.
template <typename Visit>
void forEachLink(const StoredIDs& stored, uint32_t nodeID, Visit visit) {
  if (nodeID == ownID()) {
    for (int32_t i = 0; i < neighbors && i < kMaxNodes; ++i)
      if (stored.has(neighborNodes[i]->nodeID) && !neighborCut[i]) visit(neighborNodes[i]->nodeID);
    return;
  }
  const int32_t at = stored.find(nodeID);
  if (at < 0) return;
  const Message& lsa = host.LSA[at];
  for (uint32_t i = 0; i < lsa.numLinkEntries && i < kMaxNodes; ++i) {
    const uint32_t link = lsa.linkEntries[i];
    if (link == ownID() || stored.has(link)) visit(link);
  }
}

// A table holds 32 entries with the source: a node that would need a 33rd place (confirmed,
// being confirmed, or waiting) is left out rather than written past the end.
bool roomFor(const RTable& confirmed, const RTable& tentative) {
  return confirmed.size + 1 + tentative.size < kMaxNodes;
}

void appendTentative(RTable& tentative, uint32_t dest, uint32_t cost, uint32_t nextHop) {
  tentative.dest[tentative.size] = dest;
  tentative.cost[tentative.size] = cost;
  tentative.nextHop[tentative.size] = nextHop;
  ++tentative.size;
}

void printRoutingTable(const RTable& t, uint32_t sourceID) {
  std::printf("Routing Table for Node %" PRIu32 ":\n--------------\nDest\tCost\tNextHop\n",
              sourceID);
  for (uint32_t i = 0; i < t.size; ++i)
    std::printf("%" PRIu32 "\t%" PRIu32 "\t%" PRIu32 "\n", t.dest[i], t.cost[i], t.nextHop[i]);
  std::fflush(stdout);
}

}  // namespace

void shiftTentative(RTable& tentative) {
  for (uint32_t i = 1; i < tentative.size; ++i) {
    tentative.dest[i - 1] = tentative.dest[i];
    tentative.cost[i - 1] = tentative.cost[i];
    tentative.nextHop[i - 1] = tentative.nextHop[i];
  }
}

void amIBetter(uint32_t nodeID, uint32_t cost, uint32_t nextHop, RTable& tentative) {
  for (uint32_t i = 0; i < tentative.size; ++i) {
    if (tentative.dest[i] != nodeID) continue;
    if (cost < tentative.cost[i] || (cost == tentative.cost[i] && nextHop < tentative.nextHop[i])) {
      tentative.cost[i] = cost;
      tentative.nextHop[i] = nextHop;
    }
  }
}

int inRouting(uint32_t nodeID, const RTable& confirmed, const RTable& tentative) {
  for (uint32_t i = 0; i < tentative.size; ++i)
    if (tentative.dest[i] == nodeID) return 1;
  for (uint32_t i = 0; i < confirmed.size; ++i)
    if (confirmed.dest[i] == nodeID) return 1;
  return 0;
}

void calcRoutingTable(RTable& tmpRoutingTable, uint32_t sourceID) {
  RTable& confirmed = tmpRoutingTable;
  confirmed.dest[0] = sourceID;
  confirmed.cost[0] = 0;
  confirmed.nextHop[0] = 0;
  confirmed.size = 1;

  const StoredIDs stored;
  RTable tentative{};
  forEachLink(stored, sourceID, [&](uint32_t link) {
    if (!inRouting(link, confirmed, tentative) && roomFor(confirmed, tentative))
      appendTentative(tentative, link, 1, link);
  });

  while (tentative.size > 0 && confirmed.size < kMaxNodes) {
    const uint32_t dest = tentative.dest[0];
    const uint32_t cost = tentative.cost[0];
    const uint32_t hop = tentative.nextHop[0];
    const uint32_t at = confirmed.size;
    confirmed.dest[at] = dest;
    confirmed.cost[at] = cost;
    confirmed.nextHop[at] = hop;
    shiftTentative(tentative);
    --tentative.size;

    // Paths leaving this node start with this node's own ID as their next hop.
    const uint32_t onwardHop = dest == ownID() ? dest : hop;
    forEachLink(stored, dest, [&](uint32_t link) {
      // A node that names itself among its links is not its own neighbour.
      if (link == dest) return;
      if (inRouting(link, confirmed, tentative))
        amIBetter(link, cost + 1, hop, tentative);
      else if (roomFor(confirmed, tentative))
        appendTentative(tentative, link, cost + 1, onwardHop);
    });
    ++confirmed.size;
  }

  if (argList.verbose == 1) printRoutingTable(confirmed, sourceID);
}
