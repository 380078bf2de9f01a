/*
 * Tests calcRoutingTable on node views that view::viewFrom builds from a small network map. Each
 * table starts with the source at cost 0 and then lists nodes in the order they are confirmed.
 * Cost counts hops, and among equal costs the lower next hop wins. Only nodes with a stored
 * advertisement are added, and a link needs to be listed from one side only. Further tests check
 * the kMaxNodes limit on table size, the verbose dump, and the tentative-list helpers amIBetter
 * and shiftTentative.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "network_view.h"

namespace {

using Row = std::tuple<uint32_t, uint32_t, uint32_t>;  // dest, cost, next hop

// Copies the first size rows into tuples so whole tables compare at once, including their order.
std::vector<Row> rowsOf(const RTable& t) {
  std::vector<Row> rows;
  for (uint32_t i = 0; i < t.size; ++i) rows.emplace_back(t.dest[i], t.cost[i], t.nextHop[i]);
  return rows;
}

// me is the node whose view is built, source the node the table is computed from, and table the
// expected rows in order.
struct PathCase {
  const char* name;
  view::Network net;
  uint32_t me;
  std::vector<uint32_t> stored;  // empty: every other node
  uint32_t source;
  std::vector<Row> table;
};
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortestPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ShortestPaths, TableListsSourceThenNodesInOrderOfConfirmation) {
  const PathCase& c = GetParam();
  view::viewFrom(c.me, c.net, c.stored);
  RTable t{};
  calcRoutingTable(t, c.source);
  EXPECT_EQ(rowsOf(t), c.table);
}

const view::Network kLine = {{1, {{2}, {}, {}}}, {2, {{1, 3}, {}, {}}}, {3, {{2}, {}, {}}}};
// Links 1-2, 1-3, 2-4, 3-4, with node 1's neighbours configured in either order.
const view::Network kSquare23 = {
    {1, {{2, 3}, {}, {}}}, {2, {{1, 4}, {}, {}}}, {3, {{1, 4}, {}, {}}}, {4, {{2, 3}, {}, {}}}};
// Same links as kSquare23 with node 1's neighbours listed as 3, 2. The cases show this swaps the
// confirmation order of 2 and 3, yet 4 is still reached through the lower hop 2.
const view::Network kSquare32 = {
    {1, {{3, 2}, {}, {}}}, {2, {{1, 4}, {}, {}}}, {3, {{1, 4}, {}, {}}}, {4, {{2, 3}, {}, {}}}};
// Line 3-2-1-4 as node 1 sees it.
const view::Network kLine3214 = {
    {1, {{2, 4}, {}, {}}}, {2, {{3, 1}, {}, {}}}, {3, {{2}, {}, {}}}, {4, {{1}, {}, {}}}};

// In the case where only 3 is stored, 2 has no advertisement, so neither it nor 3 behind it is
// added. When the source is not this node, nodes reached through node 1 get 1 as their next hop,
// as 4 does from 2 and from 3. A self-link adds no row.
INSTANTIATE_TEST_SUITE_P(
    Networks, ShortestPaths,
    ::testing::Values(
        PathCase{"NothingStored", {{3, {{1, 2}, {}, {}}}}, 3, {}, 3, {{3, 0, 0}}},
        PathCase{"Line", kLine, 1, {}, 1, {{1, 0, 0}, {2, 1, 2}, {3, 2, 2}}},
        PathCase{"SquareNeighboursTwoThree",
                 kSquare23,
                 1,
                 {},
                 1,
                 {{1, 0, 0}, {2, 1, 2}, {3, 1, 3}, {4, 2, 2}}},
        PathCase{"SquareNeighboursThreeTwo",
                 kSquare32,
                 1,
                 {},
                 1,
                 {{1, 0, 0}, {3, 1, 3}, {2, 1, 2}, {4, 2, 2}}},
        PathCase{"NeighbourNotHeardYetHidesWhatLiesBehindIt", kLine, 1, {3}, 1, {{1, 0, 0}}},
        PathCase{"LinkToANodeWithoutAdvertisementLeadsNowhere",
                 {{1, {{2}, {}, {}}}, {2, {{1, 5}, {}, {}}}, {5, {{2}, {}, {}}}},
                 1,
                 {2},
                 1,
                 {{1, 0, 0}, {2, 1, 2}}},
        PathCase{"OneWayLinkIsEnough",
                 {{1, {{2}, {}, {}}}, {2, {{1, 3}, {}, {}}}, {3, {{}, {}, {}}}},
                 1,
                 {},
                 1,
                 {{1, 0, 0}, {2, 1, 2}, {3, 2, 2}}},
        PathCase{"FromANeighbourThatNamesThisNode",
                 kLine3214,
                 1,
                 {},
                 2,
                 {{2, 0, 0}, {3, 1, 3}, {1, 1, 1}, {4, 2, 1}}},
        PathCase{"FromTwoLinksAwayNodesBeyondThisNodeGetItsID",
                 kLine3214,
                 1,
                 {},
                 3,
                 {{3, 0, 0}, {2, 1, 2}, {1, 2, 2}, {4, 3, 1}}},
        PathCase{"SelfLinkAddsNoEntry",
                 {{1, {{2}, {}, {}}}, {2, {{2, 1}, {}, {}}}},
                 1,
                 {},
                 1,
                 {{1, 0, 0}, {2, 1, 2}}}),
    [](const auto& info) { return info.param.name; });

// All 32 other nodes are stored but the table holds only kMaxNodes rows, so one of nodes 3–33 is
// left out. Every node behind 2 has cost 2 and next hop 2.
TEST(ShortestPathsLimits, TableNeverHoldsMoreThanThirtyTwoEntries) {
  // This node, its neighbour 2 and 31 nodes behind 2: 33 nodes, 32 of them stored.
  view::Network net{{1, {{2}, {}, {}}}, {2, {{1}, {}, {}}}};
  for (uint32_t id = 3; id <= 33; ++id) {
    net[2].links.push_back(id);
    net[id] = {{2}, {}, {}};
  }
  view::viewFrom(1, net);
  ASSERT_EQ(host.lsaStored, kMaxNodes);
  RTable t{};
  calcRoutingTable(t, 1);
  ASSERT_EQ(t.size, static_cast<uint32_t>(kMaxNodes));
  std::set<uint32_t> dests(t.dest.begin(), t.dest.end());
  EXPECT_EQ(dests.size(), static_cast<size_t>(kMaxNodes)) << "each node once";
  EXPECT_EQ(t.dest[1], 2u);
  for (uint32_t i = 2; i < t.size; ++i) {
    EXPECT_EQ(t.cost[i], 2u);
    EXPECT_EQ(t.nextHop[i], 2u);
  }
}

// The values 0 and 2 both print nothing, so verbose must equal 1 exactly. It is reset to 0
// afterwards so later tests start quiet.
TEST(ShortestPathsDump, PrintedOnlyWhenVerboseIsOne) {
  view::viewFrom(3, {{3, {{1, 2}, {}, {}}}});
  for (const uint32_t verbose : {0u, 2u, 1u}) {
    argList.verbose = verbose;
    RTable t{};
    ::testing::internal::CaptureStdout();
    calcRoutingTable(t, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              verbose == 1
                  ? "Routing Table for Node 3:\n--------------\nDest\tCost\tNextHop\n3\t0\t0\n"
                  : "");
  }
  argList.verbose = 0;
}

// Arguments are destination, cost and next hop. An offer at equal cost with a lower hop changes
// only the next hop, while a dearer offer or a higher hop changes nothing. shiftTentative moves
// the entries down one slot and leaves size for the caller to lower.
TEST(Tentative, BetterOfferLowersOnlyTheNextHopOfAnEqualCostEntry) {
  RTable l{};
  l.size = 2;
  l.dest = {{4, 5}};
  l.cost = {{2, 2}};
  l.nextHop = {{3, 3}};
  amIBetter(4, 2, 2, l);
  amIBetter(5, 3, 1, l);  // dearer: ignored
  amIBetter(4, 2, 9, l);  // larger hop: ignored
  EXPECT_EQ(l.nextHop[0], 2u);
  EXPECT_EQ(l.nextHop[1], 3u);
  EXPECT_EQ(l.cost[1], 2u);
  shiftTentative(l);
  EXPECT_EQ(l.dest[0], 5u);
  EXPECT_EQ(l.size, 2u) << "the caller lowers the size";
}

}  // namespace
