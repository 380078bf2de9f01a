// Networks of real tovrin processes on loopback addresses: where users and channels are, as
// each daemon answers its chat server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

using Links = std::map<uint32_t, std::vector<uint32_t>>;

const Links kLine{{1, {2}}, {2, {1, 3}}, {3, {2, 4}}, {4, {3}}};
const Links kStar{{1, {2, 3, 4}}, {2, {1}}, {3, {1}}, {4, {1}}};

// Long advertisement cycle and time-outs: advertisements go out only at start-up (resent until
// acknowledged) and after registrations, so the store changes only when a test makes it.
const std::vector<std::string> kQuietTimers{"-a", "60", "-n", "120", "-r", "1", "-v", "1"};

class Network {
 public:
  explicit Network(const Links& links) : net_(ids(links)) {
    for (const auto& [id, neighbours] : links) {
      daemons_[id] = startTovrin(net_, id, neighbours, kQuietTimers);
      links_[id].connect(net_.node(id).host, net_.node(id).local_port);
    }
    // Advertisements sent at start-up missed the daemons started later; with every daemon up,
    // each advertises once more (a removal of nobody changes nothing and is not answered).
    for (auto& [id, link] : links_) link.sendLine("REMOVEUSER nobody");
  }
  bool up() {
    for (auto& [id, link] : links_)
      if (!daemons_[id] || !daemons_[id]->running() || !link.connected()) return false;
    return true;
  }
  // One command that is answered with one line.
  std::string ask(uint32_t node, const std::string& line) {
    links_[node].sendLine(line);
    return links_[node].readLine().value_or("(no answer)");
  }
  // A command answered with "OK <n>" and n lines: those lines.
  std::vector<std::string> askTable(uint32_t node, const std::string& line) {
    links_[node].sendLine(line);
    const std::string head = links_[node].readLine().value_or("");
    if (head.rfind("OK ", 0) != 0) return {"(bad answer) " + head};
    return links_[node].readLines(std::stoul(head.substr(3)));
  }
  // Waits until `node` gives `answer` to `line`.
  bool answers(uint32_t node, const std::string& line, const std::string& answer) {
    return waitFor([&] { return ask(node, line) == answer; }, 10000ms);
  }
  Process& daemon(uint32_t node) { return *daemons_[node]; }

 private:
  static std::vector<uint32_t> ids(const Links& links) {
    std::vector<uint32_t> v;
    for (const auto& [id, _] : links) v.push_back(id);
    return v;
  }
  TestNetwork net_;
  std::map<uint32_t, std::unique_ptr<Process>> daemons_;
  std::map<uint32_t, LineClient> links_;
};

// An "OK" answer with its numbers sorted: the order of next hops follows the order in which
// advertisements were stored, which the network does not fix.
std::string sortedHops(const std::string& answer) {
  std::istringstream in(answer);
  std::string word;
  in >> word;
  if (word != "OK") return answer;
  std::vector<unsigned long> hops;
  for (unsigned long h; in >> h;) hops.push_back(h);
  std::sort(hops.begin(), hops.end());
  std::string out = "OK";
  for (unsigned long h : hops) out += " " + std::to_string(h);
  return out;
}

// CHANTABLE lines ("channel source hops...") with their hops sorted, as a set.
std::set<std::string> sortedEntries(const std::vector<std::string>& lines) {
  std::set<std::string> entries;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string channel, source;
    in >> channel >> source;
    entries.insert(channel + " " + source +
                   sortedHops("OK" + line.substr(channel.size() + source.size() + 1)).substr(2));
  }
  return entries;
}

struct HopsCase {
  uint32_t at;
  uint32_t source;
  const char* answer;  // next hops sorted
};

TEST(TovrinNetwork, LineFindsUsersAndChannelHopsAlongShortestPaths) {
  Network net(kLine);
  ASSERT_TRUE(net.up());
  ASSERT_EQ(net.ask(4, "ADDUSER alice"), "OK");
  ASSERT_EQ(net.ask(1, "ADDUSER bob"), "OK");
  ASSERT_EQ(net.ask(1, "ADDCHAN #c"), "OK");
  ASSERT_EQ(net.ask(4, "ADDCHAN #c"), "OK");

  // Users two hops away.
  EXPECT_TRUE(net.answers(2, "NEXTHOP alice", "OK 3 2"));
  EXPECT_TRUE(net.answers(3, "NEXTHOP bob", "OK 2 2"));
  EXPECT_TRUE(net.answers(1, "NEXTHOP alice", "OK 2 3"));
  EXPECT_EQ(net.ask(4, "NEXTHOP alice"), "NONE");  // its own user
  std::vector<std::string> users = net.askTable(2, "USERTABLE");
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"alice 3 2", "bob 1 1"}));

  // Wait until node 3 knows both holders, then compare every source at nodes 2 and 3.
  ASSERT_TRUE(
      waitFor([&] { return sortedHops(net.ask(3, "NEXTHOPS 3 #c")) == "OK 2 4"; }, 10000ms));
  ASSERT_TRUE(
      waitFor([&] { return sortedHops(net.ask(2, "NEXTHOPS 2 #c")) == "OK 1 3"; }, 10000ms));
  const std::vector<HopsCase> cases{
      {2, 2, "OK 1 3"},
      {2, 1, "OK 3"},
      {2, 4, "OK 1"},
      {2, 3, "OK 1"},
      {3, 3, "OK 2 4"},
      {3, 1, "OK 4"},
      {3, 4, "OK 2"},
      {3, 2, "OK 4"},
      {1, 4, "NONE"},  // a message from 4 ends at
                       // node 1, the other holder
      {1, 9, "NONE"},  // no such node
  };
  for (const HopsCase& c : cases) {
    EXPECT_EQ(sortedHops(net.ask(c.at, "NEXTHOPS " + std::to_string(c.source) + " #c")), c.answer)
        << "at " << c.at << " from " << c.source;
  }
  EXPECT_EQ(sortedEntries(net.askTable(2, "CHANTABLE")),
            (std::set<std::string>{"#c 2 1 3", "#c 1 3", "#c 4 1", "#c 3 1"}));
  EXPECT_EQ(sortedEntries(net.askTable(3, "CHANTABLE")),
            (std::set<std::string>{"#c 3 2 4", "#c 1 4", "#c 4 2", "#c 2 4"}));
}

TEST(TovrinNetwork, StarPassesChannelMessagesThroughTheCentre) {
  Network net(kStar);
  ASSERT_TRUE(net.up());
  ASSERT_EQ(net.ask(3, "ADDCHAN #c"), "OK");
  ASSERT_EQ(net.ask(4, "ADDCHAN #c"), "OK");
  ASSERT_EQ(net.ask(3, "ADDUSER carol"), "OK");
  EXPECT_TRUE(net.answers(2, "NEXTHOP carol", "OK 1 2"));
  ASSERT_TRUE(
      waitFor([&] { return sortedHops(net.ask(1, "NEXTHOPS 2 #c")) == "OK 3 4"; }, 10000ms));
  ASSERT_TRUE(net.answers(2, "NEXTHOPS 2 #c", "OK 1"));  // both holders lie behind 1: once
  const std::vector<HopsCase> cases{
      {1, 1, "OK 3 4"}, {1, 3, "OK 4"}, {1, 4, "OK 3"}, {2, 3, "NONE"}, {3, 4, "NONE"},
  };
  for (const HopsCase& c : cases) {
    EXPECT_EQ(sortedHops(net.ask(c.at, "NEXTHOPS " + std::to_string(c.source) + " #c")), c.answer)
        << "at " << c.at << " from " << c.source;
  }
  EXPECT_EQ(sortedEntries(net.askTable(1, "CHANTABLE")),
            (std::set<std::string>{"#c 1 3 4", "#c 2 3 4", "#c 3 4", "#c 4 3"}));
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(TovrinNetwork, ChannelAnswersAreCachedUntilTheStoreChanges) {
  Network net(kLine);
  ASSERT_TRUE(net.up());
  ASSERT_EQ(net.ask(1, "ADDCHAN #c"), "OK");
  ASSERT_EQ(net.ask(4, "ADDCHAN #c"), "OK");
  ASSERT_TRUE(
      waitFor([&] { return sortedHops(net.ask(2, "NEXTHOPS 2 #c")) == "OK 1 3"; }, 10000ms));
  // Let the network settle: every advertisement stored at node 2 and acknowledged.
  ASSERT_TRUE(net.answers(2, "NEXTHOPS 4 #c", "OK 1"));

  // Once the trace of a later command is out, everything printed for earlier ones is too.
  Process& two = net.daemon(2);
  auto dumpsAfter = [&](const std::string& marker) {
    EXPECT_TRUE(two.waitForOut("Command[0]: " + marker));
    return count(two.out(), "Routing Table for Node");
  };
  const std::size_t before = dumpsAfter("NEXTHOPS 4 #c");
  EXPECT_EQ(net.ask(2, "NEXTHOPS 1 #c"), "OK 3");
  EXPECT_EQ(sortedHops(net.ask(2, "NEXTHOPS 2 #c")), "OK 1 3");
  EXPECT_EQ(net.ask(2, "NEXTHOP cached-mark"), "NONE");
  EXPECT_EQ(dumpsAfter("NEXTHOP cached-mark"), before);

  // Node 4 leaves the channel: its advertisement replaces the stored one, and the next answer
  // is computed afresh.
  ASSERT_EQ(net.ask(4, "REMOVECHAN #c"), "OK");
  EXPECT_TRUE(net.answers(2, "NEXTHOPS 2 #c", "OK 1"));
  EXPECT_EQ(net.ask(2, "NEXTHOP rebuilt-mark"), "NONE");
  EXPECT_GT(dumpsAfter("NEXTHOP rebuilt-mark"), before);
  EXPECT_EQ(net.ask(2, "NEXTHOPS 1 #c"), "NONE");  // 1 is now the only holder
}

}  // namespace
