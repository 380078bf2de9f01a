// Channel forwarding: for a channel and the node where a message for it started, the neighbours
// this node passes the message to. Results are cached in host.chanTable until the store changes.
#include <algorithm>
#include <cstdio>

#include "lines.h"
#include "tovrin.h"

namespace {

// A channel slot of a stored advertisement, read as the daemon stores names: 12 characters.
bool slotIsChannel(const std::array<char, kNameSlot>& slot, const Name& channel) {
  return toName(fieldView(slot)) == channel;
}

// Calls `onHolder` with the node ID of every stored advertisement that lists `channel`, once per
// listing, in store order.
template <typename F>
void forEachHolder(const Name& channel, F onHolder) {
  const int32_t stored = std::clamp(host.lsaStored, 0, kMaxNodes);
  for (int32_t i = 0; i < stored; ++i) {
    const Message& lsa = host.LSA[i];
    const uint32_t count = std::min<uint32_t>(lsa.numChannelEntries, kMaxNames);
    for (uint32_t c = 0; c < count; ++c) {
      if (slotIsChannel(lsa.channelEntries[c], channel)) onHolder(lsa.nodeID);
    }
  }
}

void addHop(ChanTable& table, uint32_t entry, uint32_t hop) {
  auto& hops = table.hops[entry];
  const uint32_t n = table.numHops[entry];
  if (std::find(hops.begin(), hops.begin() + n, hop) != hops.begin() + n) return;
  // Distinct next hops are neighbours or 0, at most 32 of them; the check keeps a corrupt
  // store from writing past the list.
  if (n >= static_cast<uint32_t>(kMaxHops)) return;
  hops[n] = hop;
  table.numHops[entry] = n + 1;
}

uint32_t appendEntry(ChanTable& table, const Name& channel, uint32_t source) {
  const uint32_t e = table.size;
  table.target[e] = channel;
  table.source[e] = source;
  table.numHops[e] = 0;
  table.hops[e].fill(0);
  table.size = e + 1;
  return e;
}

// For one holder of the channel, whether the path from each stored node's table toward that
// holder passes through this node. The walks of all sources toward one holder share their
// tails, so each table is walked once and its answer kept: the same answers as inPath, without
// walking every shared tail again for every source.
class PathsThroughMe {
 public:
  PathsThroughMe(const std::vector<RTable>& tables, uint32_t holder, uint32_t myID)
      : tables_(tables), holder_(holder), myID_(myID) {
    known_.fill(kUnknown);
  }

  bool fromSource(uint32_t sourceID) { return resolve(findLSA(sourceID)) == kYes; }

 private:
  static constexpr int8_t kUnknown = -1;
  static constexpr int8_t kNo = 0;
  static constexpr int8_t kYes = 1;
  static constexpr int8_t kWalking = 2;

  // One step of inPath's walk from table `at`: the answer if the walk ends here, otherwise
  // kUnknown with `next` set to the table the walk moves on to.
  int8_t step(int32_t at, int32_t& next) const {
    if (at < 0 || static_cast<size_t>(at) >= tables_.size()) return kNo;
    const RTable& table = tables_[at];
    const uint32_t size = std::min<uint32_t>(table.size, kMaxNodes);
    uint32_t i = 0;
    while (i < size && table.dest[i] != holder_) ++i;
    if (i == size) return kNo;
    if (table.nextHop[i] == myID_) return kYes;
    if (table.cost[i] == 0) return kNo;
    next = findLSA(table.nextHop[i]);
    return kUnknown;
  }

  int8_t resolve(int32_t start) {
    std::array<int32_t, kMaxNodes + 1> walked{};
    uint32_t depth = 0;
    int32_t at = start;
    int8_t answer = kNo;
    for (;;) {
      const bool inRange = at >= 0 && static_cast<size_t>(at) < known_.size();
      if (inRange && known_[at] != kUnknown) {
        // A table met again on this walk is a loop of inconsistent tables: no path.
        answer = known_[at] == kWalking ? kNo : known_[at];
        break;
      }
      int32_t next = -1;
      answer = step(at, next);
      if (answer != kUnknown || !inRange || depth == walked.size()) {
        if (answer == kUnknown) answer = kNo;
        if (inRange) known_[at] = answer;
        break;
      }
      known_[at] = kWalking;
      walked[depth++] = at;
      at = next;
    }
    for (uint32_t d = 0; d < depth; ++d) known_[walked[d]] = answer;
    return answer;
  }

  const std::vector<RTable>& tables_;
  uint32_t holder_;
  uint32_t myID_;
  std::array<int8_t, kMaxNodes + 1> known_;
};

}  // namespace

int doesChanExist(std::string_view channel) {
  bool found = false;
  forEachHolder(toName(channel), [&](uint32_t) { found = true; });
  return found ? 1 : 0;
}

int inPath(const std::vector<RTable>& routingTables, uint32_t sourceID, uint32_t nextID,
           uint32_t myID) {
  int32_t at = findLSA(sourceID);
  // Every step moves one link nearer to nextID, so a consistent set of tables ends the walk in
  // fewer steps than there are nodes; the bound only guards against inconsistent ones.
  for (int step = 0; step <= kMaxNodes; ++step) {
    if (at < 0 || static_cast<size_t>(at) >= routingTables.size()) return 0;
    const RTable& table = routingTables[at];
    const uint32_t size = std::min<uint32_t>(table.size, kMaxNodes);
    uint32_t i = 0;
    while (i < size && table.dest[i] != nextID) ++i;
    if (i == size) return 0;
    if (table.nextHop[i] == myID) return 1;
    if (table.cost[i] == 0) return 0;
    at = findLSA(table.nextHop[i]);
  }
  return 0;
}

void buildChanTable(std::string_view target) {
  const Name channel = toName(target);
  const uint32_t myID = curr_node_config_entry->nodeID;
  const int32_t stored = std::clamp(host.lsaStored, 0, kMaxNodes);
  ChanTable& table = host.chanTable;

  // The table is only a cache: when this channel's entries would not fit behind the others,
  // the others are dropped and computed again when next asked for.
  if (table.size + static_cast<uint32_t>(stored) + 1 > static_cast<uint32_t>(kChanTableSize)) {
    if (argList.verbose == 1)
      std::printf("Channel table full: emptied for %s\n", std::string(nameView(channel)).c_str());
    table.size = 0;
  }

  std::vector<uint32_t> withChan;
  forEachHolder(channel, [&](uint32_t id) { withChan.push_back(id); });

  std::vector<RTable> routingTables(static_cast<size_t>(stored) + 1);
  for (int32_t i = 0; i < stored; ++i) {
    routingTables[i].size = 0;
    calcRoutingTable(routingTables[i], host.LSA[i].nodeID);
  }
  routingTables[stored].size = 0;
  calcRoutingTable(routingTables[stored], myID);

  const uint32_t own = appendEntry(table, channel, myID);
  for (uint32_t holder : withChan) addHop(table, own, calcUserNextHop(holder));

  const uint32_t firstSource = table.size;
  for (int32_t i = 0; i < stored; ++i) appendEntry(table, channel, host.LSA[i].nodeID);
  // Holder by holder, so that each entry still receives its hops in the order of withChan.
  for (uint32_t holder : withChan) {
    PathsThroughMe paths(routingTables, holder, myID);
    const uint32_t hop = calcUserNextHop(holder);
    for (int32_t i = 0; i < stored; ++i) {
      if (paths.fromSource(host.LSA[i].nodeID)) addHop(table, firstSource + i, hop);
    }
  }
}
