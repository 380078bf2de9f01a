/*
 * Tests how node 1 rebuilds its user table as advertisements are stored and dropped. It checks the
 * order of rows, the next hop and distance of each user, and the 512-row limit. accept and forget
 * do what the daemon does: they change the store and then call recomputeTables. entries() turns
 * the table into tuples, so a whole table can be checked in one expectation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "network_view.h"

namespace {

using Entry = std::tuple<std::string, uint32_t, uint32_t, uint32_t>;  // nick, hop, dist, node

// Rows are read in table order, up to size, so each test checks order as well as content.
std::vector<Entry> entries() {
  const UserTable& t = host.userTable;
  std::vector<Entry> out;
  for (uint32_t i = 0; i < t.size; ++i)
    out.emplace_back(std::string(nameView(t.target[i])), t.nextHop[i], t.distance[i],
                     t.residesOn[i]);
  return out;
}

Message advertisementOf(uint32_t node, uint32_t seqnum, const std::vector<uint32_t>& links,
                        const std::vector<std::string>& users) {
  Message m{};
  m.type = kTypeAdvertisement;
  m.nodeID = node;
  m.seqnum = seqnum;
  m.numLinkEntries = static_cast<uint32_t>(links.size());
  std::copy(links.begin(), links.end(), m.linkEntries.begin());
  view::putNames(m.userEntries, m.numUserEntries, users);
  return m;
}

// What the daemon does when an advertisement is accepted.
void accept(const Message& m) {
  storeLSA(m.nodeID, m);
  recomputeTables(m.nodeID, m);
}

// A node whose advertisement is dropped: the store loses it first, then the tables are rebuilt
// from a message that carries only the node ID.
void forget(uint32_t node) {
  removeLSA(node);
  Message none{};
  none.nodeID = node;
  recomputeTables(node, none);
}

// Node 1, neighbours 2 and 3; node 5 lies behind 2, node 4 behind 3, node 7 behind 5.
class UserLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node 1 has neighbour slots for 2 and 3, and their advertisements link back to 1. This puts 5
    // two hops away through 2 and 4 two hops away through 3.
    view::viewFrom(1, {{1, {{2, 3}, {}, {}}}}, {});
    neighbors = 0;
    curr_node_config_file.size = 1;
    for (uint32_t id : {2u, 3u}) {
      neighborNodes[neighbors++] = daemon_state::addConfigLine(id, 0);
    }
    accept(advertisementOf(2, 1, {1, 5}, {}));
    accept(advertisementOf(3, 1, {1, 4}, {}));
  }
};

TEST_F(UserLocation, UsersOfARemoteNodeStandInAdvertisementOrder) {
  accept(advertisementOf(5, 1, {2}, {"alice", "bob"}));
  EXPECT_EQ(entries(), (std::vector<Entry>{{"alice", 2, 2, 5}, {"bob", 2, 2, 5}}));
}

TEST_F(UserLocation, ReplacedNodeMovesToTheEndAndRemovedNodeLeaves) {
  accept(advertisementOf(5, 1, {2}, {"alice", "bob"}));
  accept(advertisementOf(4, 1, {3}, {"dave"}));
  // The second advertisement from 5 replaces its users with bob alone and puts them behind dave.
  accept(advertisementOf(5, 2, {2}, {"bob"}));
  EXPECT_EQ(entries(), (std::vector<Entry>{{"dave", 3, 2, 4}, {"bob", 2, 2, 5}}));
  forget(4);
  EXPECT_EQ(entries(), (std::vector<Entry>{{"bob", 2, 2, 5}}));
}

TEST_F(UserLocation, RemovalRecomputesEveryOtherUsersRoute) {
  // 7 is reachable through 5 (behind 2) and through 4 (behind 3): the smaller first hop wins.
  accept(advertisementOf(5, 1, {2, 7}, {}));
  accept(advertisementOf(4, 1, {3, 7}, {}));
  accept(advertisementOf(7, 1, {5, 4}, {"gina"}));
  EXPECT_EQ(entries(), (std::vector<Entry>{{"gina", 2, 3, 7}}));
  // Without 2, node 5 is cut off from 1, so 7 is reached by 1->3->4->7, which is still three hops.
  forget(2);
  EXPECT_EQ(entries(), (std::vector<Entry>{{"gina", 3, 3, 7}}));
}

TEST_F(UserLocation, UnreachableNodesUsersHaveNextHopAndDistanceZero) {
  accept(advertisementOf(9, 1, {8}, {"ivan"}));  // 8 is nowhere
  EXPECT_EQ(entries(), (std::vector<Entry>{{"ivan", 0, 0, 9}}));
  EXPECT_EQ(calcUserNextHop(1), 0u);
  EXPECT_EQ(calcUserDistance(1), 0u);
}

TEST_F(UserLocation, SameNickOnTwoNodesGivesTwoEntriesInOrderOfStoring) {
  accept(advertisementOf(4, 1, {3}, {"carol"}));
  accept(advertisementOf(5, 1, {2}, {"carol"}));
  // Readvertising 4 moves its carol behind the carol on 5.
  accept(advertisementOf(4, 2, {3}, {"carol"}));
  EXPECT_EQ(entries(), (std::vector<Entry>{{"carol", 2, 2, 5}, {"carol", 3, 2, 4}}));
}

TEST_F(UserLocation, TwelveCharacterNickIsHeldWhole) {
  accept(advertisementOf(5, 1, {2}, {"abcdefghijkl"}));
  ASSERT_EQ(host.userTable.size, 1u);
  EXPECT_TRUE(sameName(host.userTable.target[0], "abcdefghijkl"));
}

TEST_F(UserLocation, EveryRebuildEmptiesTheChannelForwardingTable) {
  host.chanTable.size = 3;
  accept(advertisementOf(2, 2, {1, 5}, {}));
  EXPECT_EQ(host.chanTable.size, 0u);
}

TEST_F(UserLocation, TableStopsAtFiveHundredTwelveEntries) {
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("u" + std::to_string(i));
  // Node 4 fills rows 0 to 399. Of the 400 users on 5, only 112 fit, in rows 400 to 511, so row
  // 511 is u111.
  accept(advertisementOf(4, 1, {3}, many));
  ::testing::internal::CaptureStderr();
  accept(advertisementOf(5, 1, {2}, many));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("user table full"));
  ASSERT_EQ(host.userTable.size, static_cast<uint32_t>(kMaxNames));
  EXPECT_EQ(host.userTable.residesOn[399], 4u);
  EXPECT_EQ(host.userTable.residesOn[400], 5u);
  EXPECT_EQ(nameView(host.userTable.target[511]), "u111");
  // Users left out come back with their node's next advertisement.
  forget(4);
  // The 112 users of 5 stay after 4 is dropped; the other 288 return only with the next
  // advertisement from 5.
  EXPECT_EQ(host.userTable.size, 112u);
  accept(advertisementOf(5, 2, {2}, many));
  EXPECT_EQ(host.userTable.size, 400u);
}

}  // namespace
