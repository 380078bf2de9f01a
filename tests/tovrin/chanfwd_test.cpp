/*
 * Checks the channel forwarding table that buildChanTable fills from the view view::viewFrom sets
 * up. A build appends one entry per source for a channel, this node first and then each stored
 * advertisement, and cachedHops reads the neighbours an entry forwards to. The parameterised
 * topologies pin exact hops. The table tests cover entry order, capacity and name matching. The
 * agreement suite recomputes every entry by walking inPath from each source to each holder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "network_view.h"
#include "tovrin.h"

namespace {

using Hops = std::vector<uint32_t>;

// One view, the node it is taken from, and the source whose #c entry is checked.
struct ForwardCase {
  const char* name;
  view::Network net;
  uint32_t me;
  uint32_t source;
  Hops hops;  // empty: the entry exists and has no hops
};

class ChannelForwarding : public testing::TestWithParam<ForwardCase> {};

TEST_P(ChannelForwarding, EntryForSourceListsTheHopsOnItsShortestPaths) {
  const ForwardCase& c = GetParam();
  // cachedHops yields an optional hop list, so a missing entry (nullopt) fails even a case that
  // expects an empty list.
  view::viewFrom(c.me, c.net);
  buildChanTable("#c");
  EXPECT_EQ(view::cachedHops("#c", c.source), c.hops);
}

// At node 2 of the line, a message from 1 reaches holder 4 through 3, so its hop is 3. A message
// from 3 reaches 4 directly, so only holder 1 needs node 2, and the hop is 1. In the star, leaf
// 2's own messages reach both holders through centre 1, which is listed once.
INSTANTIATE_TEST_SUITE_P(
    Topologies, ChannelForwarding,
    testing::Values(
        // Line 1-2-3-4 with #c at 1 and 4.
        ForwardCase{"line_at2_from2", view::line4({"#c"}, {"#c"}), 2, 2, {1, 3}},
        ForwardCase{"line_at2_from1", view::line4({"#c"}, {"#c"}), 2, 1, {3}},
        ForwardCase{"line_at2_from4", view::line4({"#c"}, {"#c"}), 2, 4, {1}},
        ForwardCase{"line_at2_from3", view::line4({"#c"}, {"#c"}), 2, 3, {1}},
        ForwardCase{"line_at3_from1", view::line4({"#c"}, {"#c"}), 3, 1, {4}},
        ForwardCase{"line_at3_from4", view::line4({"#c"}, {"#c"}), 3, 4, {2}},
        ForwardCase{"line_at3_from3", view::line4({"#c"}, {"#c"}), 3, 3, {2, 4}},
        ForwardCase{"line_at3_from2", view::line4({"#c"}, {"#c"}), 3, 2, {4}},
        // A holder is never passed a message that started at itself.
        ForwardCase{"line_at2_holder_as_source_far", view::line4({"#c"}, {}), 2, 1, {}},
        // Star with centre 1, #c at leaves 3 and 4.
        ForwardCase{"star_at1_from2", view::star({"#c"}, {"#c"}), 1, 2, {3, 4}},
        ForwardCase{"star_at1_from3", view::star({"#c"}, {"#c"}), 1, 3, {4}},
        ForwardCase{"star_at2_from2_one_hop_once", view::star({"#c"}, {"#c"}), 2, 2, {1}},
        ForwardCase{"star_at2_from1_not_on_path", view::star({"#c"}, {"#c"}), 2, 1, {}},
        ForwardCase{"star_at3_from4", view::star({"#c"}, {"#c"}), 3, 4, {}}),
    [](const testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

// The order checked is this node (2) first, then the stored advertisements 1, 3 and 4. All #c
// entries come before all #d entries because each build appends. #d is held only at node 1, so
// node 2's own messages go to hop 1.
TEST(ChannelForwardingTable, HoldsOneEntryPerSourceForEachBuiltChannel) {
  view::viewFrom(2, view::line4({"#c", "#d"}, {"#c"}));
  buildChanTable("#c");
  buildChanTable("#d");
  ASSERT_EQ(host.chanTable.size, 8u);  // this node and three stored advertisements, twice
  const std::array<uint32_t, 4> sources{2, 1, 3, 4};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(nameView(host.chanTable.target[i]), "#c");
    EXPECT_EQ(host.chanTable.source[i], sources[i]);
    EXPECT_EQ(nameView(host.chanTable.target[4 + i]), "#d");
    EXPECT_EQ(host.chanTable.source[4 + i], sources[i]);
  }
  EXPECT_EQ(view::cachedHops("#d", 2), Hops{1});
}

TEST(ChannelForwardingTable, UnreachableHolderGivesHopZeroForThisNodeOnly) {
  // Node 5 has an advertisement stored but no link leads to it.
  view::Network net{{1, {{2}, {}, {}}}, {2, {{1}, {}, {"#c"}}}, {5, {{9}, {}, {"#c"}}}};
  view::viewFrom(1, net);
  buildChanTable("#c");
  EXPECT_EQ(view::cachedHops("#c", 1), (Hops{2, 0}));
  // Source 5's entry exists but lists nothing.
  EXPECT_EQ(view::cachedHops("#c", 5), Hops{});
}

// doesChanExist looks only at stored advertisements: #mine, held in host.channels, gives 0, while
// #c at node 1 gives 1.
TEST(ChannelForwardingTable, OwnChannelsDoNotCount) {
  view::viewFrom(2, view::line4({"#c"}, {}));
  host.channels[0] = toName("#mine");
  host.numChannel = 1;
  EXPECT_EQ(doesChanExist("#mine"), 0);
  EXPECT_EQ(doesChanExist("#c"), 1);
  EXPECT_EQ(doesChanExist("#other"), 0);
}

TEST(ChannelForwardingTable, ChannelNamesCompareByTheirFirstTwelveCharacters) {
  // "#abcdefghijk" is exactly twelve characters. The longer query is cut to those twelve and
  // matches; the eleven-character one does not.
  view::viewFrom(2, view::line4({"#abcdefghijk"}, {}));
  EXPECT_EQ(doesChanExist("#abcdefghijkXYZ"), 1);
  EXPECT_EQ(doesChanExist("#abcdefghij"), 0);
}

TEST(ChannelForwardingTable, FullTableIsEmptiedBeforeABuildThatWouldNotFit) {
  view::viewFrom(2, view::line4({"#c"}, {"#c"}));
  // Three stored advertisements: a build appends four entries, and only two places are left.
  host.chanTable.size = kChanTableSize - 2;
  // A name at place 0 shows whether the table was emptied.
  host.chanTable.target[0] = toName("#old");
  buildChanTable("#c");
  // The four new entries start again at place 0. nullopt for #old means no entry at all, unlike
  // the empty list of an entry without hops.
  EXPECT_EQ(host.chanTable.size, 4u);
  EXPECT_EQ(view::cachedHops("#old", 2), std::nullopt);
  EXPECT_EQ(view::cachedHops("#c", 2), (Hops{1, 3}));
}

TEST(ChannelForwardingTable, BuildThatJustFitsKeepsTheCache) {
  view::viewFrom(2, view::line4({"#c"}, {"#c"}));
  buildChanTable("#d");
  // The #d build filled places 0 to 3; a size of kChanTableSize-4 leaves room for exactly four, so
  // the #c build ends with a full table and #d survives at place 0.
  host.chanTable.size = kChanTableSize - 4;
  buildChanTable("#c");
  EXPECT_EQ(host.chanTable.size, static_cast<uint32_t>(kChanTableSize));
  EXPECT_EQ(nameView(host.chanTable.target[0]), "#d");
}

TEST(ChannelForwardingTable, ManyChannelsNeverOverrunTheTable) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("#ch" + std::to_string(i));
  view::viewFrom(2, view::line4(names, {}));
  // Each build adds four entries. Checking the size and the newest entry after every build shows
  // that emptying happens before any build that would not fit.
  for (const std::string& n : names) {
    buildChanTable(n);
    ASSERT_LE(host.chanTable.size, static_cast<uint32_t>(kChanTableSize));
    EXPECT_EQ(view::cachedHops(n, 2), Hops{1}) << n;
  }
}

// inPath is asked whether node me lies on the shortest path from source to next; expected is its
// return value.
struct PathCase {
  uint32_t source;
  uint32_t next;
  uint32_t me;
  int expected;
};

TEST(InPath, FollowsTheSourcesShortestPathHopByHop) {
  view::viewFrom(2, view::line4());
  // One routing table per stored advertisement, each computed from that node; the extra last place
  // is left default here, unlike in everyNodesTable.
  std::vector<RTable> tables(host.lsaStored + 1);
  for (int32_t i = 0; i < host.lsaStored; ++i) calcRoutingTable(tables[i], host.LSA[i].nodeID);
  const std::array<PathCase, 6> cases{{
      {1, 4, 2, 1},  // 1-2-3-4
      {4, 1, 2, 1},
      {3, 4, 2, 0},  // 3 reaches 4 directly
      {1, 1, 2, 0},  // the source itself never counts
      {3, 9, 2, 0},  // 9 is in no table
      {7, 4, 2, 0},  // no advertisement of 7: no table to start from
  }};
  for (const PathCase& c : cases) {
    EXPECT_EQ(inPath(tables, c.source, c.next, c.me), c.expected)
        << c.source << " -> " << c.next << " via " << c.me;
  }
}

// Hops of every source's entry as inPath gives them, walking each source's path to each holder
// from the start: what a build must agree with, whatever it shares between the walks.
std::vector<RTable> everyNodesTable() {
  std::vector<RTable> tables(host.lsaStored + 1);
  for (int32_t i = 0; i < host.lsaStored; ++i) calcRoutingTable(tables[i], host.LSA[i].nodeID);
  // The last place holds this node's own table, so each stored source and this node have one.
  calcRoutingTable(tables[host.lsaStored], curr_nodeID);
  return tables;
}

Hops hopsByWalking(const std::vector<RTable>& tables, uint32_t source,
                   const std::vector<uint32_t>& holders) {
  Hops hops;
  // Holders are taken in order. For each one whose path from the source passes this node, the hop
  // is this node's next hop toward that holder, kept once in order of first appearance.
  for (uint32_t holder : holders) {
    if (inPath(tables, source, holder, curr_nodeID) != 1) continue;
    const uint32_t hop = calcUserNextHop(holder);
    if (std::find(hops.begin(), hops.end(), hop) == hops.end()) hops.push_back(hop);
  }
  return hops;
}

struct AgreementCase {
  const char* name;
  view::Network net;
};
// gtest prints a failing parameter by its name instead of its bytes.
void PrintTo(const AgreementCase& c, std::ostream* os) {
  *os << c.name;
}

// net is taken by value, so the caller's network is untouched; operator[] adds a holder that is
// not yet in the map.
view::Network withChannelAt(view::Network net, const std::vector<uint32_t>& holders) {
  for (uint32_t h : holders) net[h].channels = {"#c"};
  return net;
}

view::Network ringOf(uint32_t n) {
  view::Network net;
  // Each node links to its two ring neighbours, wrapping at the ends: in a ring of 9, node 1 links
  // 9 and 2, and node 9 links 8 and 1.
  for (uint32_t i = 1; i <= n; ++i) net[i].links = {i == 1 ? n : i - 1, i == n ? 1 : i + 1};
  return net;
}

view::Network gridOf(uint32_t rows, uint32_t columns) {
  view::Network net;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      // Nodes are numbered row by row from 1, so row r, column c is node r*columns+c+1, linked up,
      // left, right and down where those exist. In a 3 by 4 grid, node 6 (row 1, column 1) links
      // 2, 5, 7 and 10.
      auto& links = net[r * columns + c + 1].links;
      if (r > 0) links.push_back((r - 1) * columns + c + 1);
      if (c > 0) links.push_back(r * columns + c);
      if (c + 1 < columns) links.push_back(r * columns + c + 2);
      if (r + 1 < rows) links.push_back((r + 1) * columns + c + 1);
    }
  }
  return net;
}

class ChannelForwardingAgreement : public testing::TestWithParam<AgreementCase> {};

TEST_P(ChannelForwardingAgreement, EveryEntryHasTheHopsOfTheWalkFromItsSource) {
  const view::Network& net = GetParam().net;
  // Every node takes a turn as the view. Holders come from stored advertisements only, because
  // this node's own channels do not count. Each stored source's built entry must equal the walk.
  for (const auto& [me, node] : net) {
    view::viewFrom(me, net);
    buildChanTable("#c");
    std::vector<uint32_t> holders;
    for (int32_t i = 0; i < host.lsaStored; ++i)
      if (host.LSA[i].numChannelEntries > 0) holders.push_back(host.LSA[i].nodeID);
    const std::vector<RTable> tables = everyNodesTable();
    for (int32_t i = 0; i < host.lsaStored; ++i) {
      const uint32_t source = host.LSA[i].nodeID;
      EXPECT_EQ(view::cachedHops("#c", source), hopsByWalking(tables, source, holders))
          << "at node " << me << ", messages from " << source;
    }
  }
}

// In one_sided_links, 2 names 3 but 3 names only 4, and 1 names 5 but 5 names only 4.
INSTANTIATE_TEST_SUITE_P(
    Networks, ChannelForwardingAgreement,
    testing::Values(
        AgreementCase{"ring_of_nine_three_holders", withChannelAt(ringOf(9), {1, 4, 6})},
        AgreementCase{"grid_three_by_four_corners", withChannelAt(gridOf(3, 4), {1, 4, 9, 12})},
        AgreementCase{"grid_four_by_eight_everywhere", withChannelAt(gridOf(4, 8),
                                                                     [] {
                                                                       std::vector<uint32_t> all;
                                                                       for (uint32_t i = 1; i <= 32;
                                                                            ++i)
                                                                         all.push_back(i);
                                                                       return all;
                                                                     }())},
        // Links named by one end only: the tables of different nodes disagree about paths.
        AgreementCase{"one_sided_links", withChannelAt({{1, {{2, 5}, {}, {}}},
                                                        {2, {{1, 3}, {}, {}}},
                                                        {3, {{4}, {}, {}}},
                                                        {4, {{3, 5, 1}, {}, {}}},
                                                        {5, {{4}, {}, {}}}},
                                                       {1, 3, 5})}),
    [](const testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

}  // namespace
