// Where every remote user lives: rebuilt whenever the advertisement store changes.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tovrin.h"

namespace {

// The user table holds 512 entries; users beyond that are left out of this rebuild.
bool appendUser(UserTable& t, const Name& nick, uint32_t residesOn) {
  if (t.size >= kMaxNames) return false;
  t.target[t.size] = nick;
  t.residesOn[t.size] = residesOn;
  t.nextHop[t.size] = calcUserNextHop(residesOn);
  t.distance[t.size] = calcUserDistance(residesOn);
  ++t.size;
  return true;
}

int32_t routeTo(uint32_t nodeID) {
  for (uint32_t i = 0; i < routingTable.size && i < kMaxNodes; ++i)
    if (routingTable.dest[i] == nodeID) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

uint32_t calcUserNextHop(uint32_t nodeID) {
  const int32_t at = routeTo(nodeID);
  return at < 0 ? 0 : routingTable.nextHop[at];
}

uint32_t calcUserDistance(uint32_t nodeID) {
  const int32_t at = routeTo(nodeID);
  return at < 0 ? 0 : routingTable.cost[at];
}

void updateEntries(uint32_t nodeID, const Message& rMessage) {
  static UserTable tmpUserTable;  // too large for the stack
  tmpUserTable.size = 0;
  host.chanTable.size = 0;

  const UserTable& current = host.userTable;
  uint32_t left = 0;
  for (uint32_t i = 0; i < current.size && i < kMaxNames; ++i)
    if (current.residesOn[i] != nodeID &&
        !appendUser(tmpUserTable, current.target[i], current.residesOn[i]))
      ++left;
  const uint32_t users = std::min<uint32_t>(rMessage.numUserEntries, kMaxNames);
  for (uint32_t i = 0; i < users; ++i) {
    Name nick{};
    std::copy_n(rMessage.userEntries[i].begin(), kNameLength, nick.begin());
    if (!appendUser(tmpUserTable, nick, rMessage.nodeID)) ++left;
  }
  // Every rebuild meets a full table again; say so only when the shortfall changes.
  static uint32_t leftBefore = 0;
  if (left > 0 && left != leftBefore)
    std::fprintf(stderr, "user table full: %" PRIu32 " users of the network left out\n", left);
  leftBefore = left;
  host.userTable = tmpUserTable;
}
