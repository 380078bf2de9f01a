// Five nodes in a ring, each a routing daemon and a chat server on its own 127.0.0.N inside a
// network namespace of the test's own, with faults injected by iptables: datagrams lost at
// random, nodes killed and restarted, a link cut, a daemon restarted under its chat server.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chat_probe.h"
#include "harness.h"
#include "netns.h"

namespace {

using namespace harness;

constexpr uint32_t kNodes = 5;
constexpr uint16_t kIrcPort = 6667;
// Advertisements every second, neighbours dead after 3 silent seconds, resends after 1.
const std::vector<std::string> kTimers{"-a", "1", "-n", "3", "-r", "1"};
constexpr Millis kRegistration = 12000ms;
// Every table right from empty, with every fifth datagram lost: each advertisement is resent
// each second until acknowledged, so a few seconds per hop are plenty.
constexpr Millis kConverge = 30000ms;
// neighbor_timeout, the dead-node flood, and margin for the whole-second timers.
constexpr Millis kFailureKnown = 12000ms;
// A restarted node's advertisement wins over the copies that its neighbours still hold within
// one cycle of one second; the margin covers a resend and the whole-second timers.
constexpr Millis kRestartRecovery = 5000ms;
constexpr Millis kStaysRight = 5000ms;
constexpr Millis kProbeWait = 1000ms;

std::string address(uint32_t id) {
  return "127.0.0." + std::to_string(id);
}
uint16_t routingPort(uint32_t id) {
  return static_cast<uint16_t>(7000 + id);
}
uint16_t localPort(uint32_t id) {
  return static_cast<uint16_t>(7100 + id);
}
std::string nickOf(uint32_t id) {
  return "user" + std::to_string(id);
}

using Links = std::map<uint32_t, std::vector<uint32_t>>;

Links ring() {
  Links links;
  for (uint32_t id = 1; id <= kNodes; ++id) {
    links[id] = {id % kNodes + 1, (id + kNodes - 2) % kNodes + 1};
  }
  return links;
}

// One entry of a daemon's user table.
struct Route {
  uint32_t nextHop;
  uint32_t distance;
};
using UserTable = std::map<std::string, Route>;

class FaultNetwork {
 public:
  explicit FaultNetwork(const Links& links) : links_(links) {
    if (!ns_.ready()) return;
    for (const auto& [id, neighbours] : links_) writeConfig(id);
  }
  ~FaultNetwork() {
    // Clients first, then the programs: all of it before the namespace goes.
    clients_.clear();
    processes_.clear();
  }

  bool ready() const { return ns_.ready(); }
  NetNamespace& ns() { return ns_; }

  void startAll() {
    for (const auto& [id, neighbours] : links_) startDaemon(id);
    for (const auto& [id, neighbours] : links_) startServer(id);
  }
  void startDaemon(uint32_t id) {
    processes_[key(id, 0)] = startListening(
        TOVRIN_BIN, withTimers({"-i", std::to_string(id), "-c", config(id)}), id, localPort(id));
  }
  void startServer(uint32_t id) {
    processes_[key(id, 1)] =
        startListening(QUELLAN_BIN, {std::to_string(id), config(id)}, id, kIrcPort);
  }
  void killDaemon(uint32_t id) { processes_.erase(key(id, 0)); }
  // Both programs at once, as when the node's host fails; its clients see their connection go.
  void killNode(uint32_t id) {
    processes_.erase(key(id, 1));
    processes_.erase(key(id, 0));
    clients_.erase(id);
  }
  bool running() {
    for (auto& [k, process] : processes_) {
      if (!process->running()) return false;
    }
    return true;
  }

  // A registered client on node `id`, connected from the node's own address so that a rule
  // between two nodes' addresses also cuts the test's traffic between them.
  LineClient& client(uint32_t id, const std::string& nick) {
    LineClient c;
    EXPECT_TRUE(c.connect(address(id), kIrcPort, 3000ms, address(id))) << nick;
    c.sendLine("NICK " + nick);
    c.sendLine("USER " + nick + " host server :Real " + nick);
    EXPECT_EQ(c.readLines(3, kRegistration).size(), 3u) << nick;
    auto& slot = clients_[id][nick];
    slot = std::make_unique<LineClient>(std::move(c));
    return *slot;
  }
  LineClient& joined(uint32_t id, const std::string& nick, const std::string& room) {
    LineClient& c = client(id, nick);
    c.sendLine("JOIN " + room);
    EXPECT_EQ(c.readLines(3).size(), 3u) << nick;
    while (c.readLine(100ms)) {
    }
    return c;
  }

  // The daemon's user table, asked over a control connection of its own; nothing if the daemon
  // did not answer in full.
  std::optional<UserTable> userTable(uint32_t id) {
    LineClient control;
    if (!control.connect(address(id), localPort(id), 1000ms, address(id))) return std::nullopt;
    control.sendLine("USERTABLE");
    const auto head = control.readLine(1000ms);
    if (!head || head->rfind("OK ", 0) != 0) return std::nullopt;
    const unsigned long count = std::stoul(head->substr(3));
    UserTable table;
    for (unsigned long i = 0; i < count; ++i) {
      const auto line = control.readLine(1000ms);
      if (!line) return std::nullopt;
      std::istringstream words(*line);
      std::string nick;
      Route route{};
      words >> nick >> route.nextHop >> route.distance;
      table[nick] = route;
    }
    return table;
  }

  // True if every listed daemon's table holds exactly the users `expected` (by node) other than
  // its own node's.
  bool tablesHold(const std::map<uint32_t, std::string>& expected,
                  const std::vector<uint32_t>& daemons) {
    for (uint32_t id : daemons) {
      const auto table = userTable(id);
      if (!table) return false;
      std::set<std::string> want, got;
      for (const auto& [node, nick] : expected) {
        if (node != id) want.insert(nick);
      }
      for (const auto& [nick, route] : *table) got.insert(nick);
      if (want != got) {
        last_ = "node " + std::to_string(id) + " lists " + std::to_string(got.size()) + " users";
        return false;
      }
    }
    return true;
  }
  const std::string& lastMismatch() const { return last_; }

 private:
  static uint32_t key(uint32_t id, uint32_t program) { return id * 2 + program; }
  std::string config(uint32_t id) const { return dir_.path() + "/" + std::to_string(id) + ".conf"; }
  static std::string line(uint32_t id) {
    return std::to_string(id) + " " + address(id) + " " + std::to_string(routingPort(id)) + " " +
           std::to_string(localPort(id)) + " " + std::to_string(kIrcPort) + "\n";
  }
  void writeConfig(uint32_t id) {
    std::string text = line(id);
    for (uint32_t n : links_.at(id)) text += line(n);
    std::ofstream(config(id)) << text;
  }
  static std::vector<std::string> withTimers(std::vector<std::string> args) {
    args.insert(args.end(), kTimers.begin(), kTimers.end());
    return args;
  }
  std::unique_ptr<Process> startListening(const std::string& program,
                                          const std::vector<std::string>& args, uint32_t id,
                                          uint16_t port) {
    auto process = ns_.start(program, args);
    EXPECT_TRUE(
        waitFor([&] { return tcpListeningHere(address(id), port) || !process->running(); }, 5000ms))
        << program << " did not start";
    return process;
  }

  struct TempDir {
    TempDir() {
      char pattern[] = "/tmp/nimbrel-faults-XXXXXX";
      path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string path_;
  };

  // Declared first so that it goes last, after every process in it was killed.
  NetNamespace ns_;
  TempDir dir_;
  Links links_;
  std::map<uint32_t, std::unique_ptr<Process>> processes_;
  std::map<uint32_t, std::map<std::string, std::unique_ptr<LineClient>>> clients_;
  std::string last_;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = namespaceUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

std::vector<uint32_t> allNodes() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= kNodes; ++id) ids.push_back(id);
  return ids;
}

std::map<uint32_t, std::string> oneUserEach() {
  std::map<uint32_t, std::string> users;
  for (uint32_t id = 1; id <= kNodes; ++id) users[id] = nickOf(id);
  return users;
}

TEST_F(Faults, EveryTableListsEveryUserUnderTwentyPercentDatagramLoss) {
  FaultNetwork net(ring());
  ASSERT_TRUE(net.ready());
  ASSERT_TRUE(net.ns().iptables({"-A", "INPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
                                 "--probability", "0.2", "-j", "DROP"}));
  net.startAll();
  ASSERT_TRUE(net.running());
  for (uint32_t id = 1; id <= kNodes; ++id) net.client(id, nickOf(id));

  EXPECT_TRUE(waitFor([&] { return net.tablesHold(oneUserEach(), allNodes()); }, kConverge))
      << net.lastMismatch();
  // Lost acknowledgements and resent advertisements must not make a table lose or double a
  // user: it stays right over several advertisement cycles.
  const auto until = std::chrono::steady_clock::now() + kStaysRight;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(net.tablesHold(oneUserEach(), allNodes())) << net.lastMismatch();
  }
  // Routes are shortest on the ring: a neighbour is one link away, the others two.
  const auto table = net.userTable(1);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("user2").distance, 1u);
  EXPECT_EQ(table->at("user3").distance, 2u);
  EXPECT_EQ(table->at("user3").nextHop, 2u);
  EXPECT_EQ(table->at("user4").nextHop, 5u);
  EXPECT_TRUE(net.running());
}

TEST_F(Faults, KilledNodeLeavesEveryTableAndItsUsersGetNoSuchNick) {
  FaultNetwork net(ring());
  ASSERT_TRUE(net.ready());
  net.startAll();
  ASSERT_TRUE(net.running());
  LineClient& sender = net.client(1, nickOf(1));
  for (uint32_t id = 2; id <= kNodes; ++id) net.client(id, nickOf(id));
  ASSERT_TRUE(waitFor([&] { return net.tablesHold(oneUserEach(), allNodes()); }, kConverge))
      << net.lastMismatch();

  net.killNode(3);
  auto left = oneUserEach();
  left.erase(3);
  EXPECT_TRUE(waitFor(
      [&] {
        return net.tablesHold(left, {1, 2, 4, 5});
      },
      kFailureKnown))
      << net.lastMismatch();
  while (sender.readLine(10ms)) {
  }
  sender.sendLine("PRIVMSG user3 :are you there");
  const auto answer = sender.readLine(5000ms);
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, ::testing::HasSubstr(" 401 user3 :No such nick/channel"));
}

TEST_F(Faults, NodeRestartedAtOnceIsKnownAgainWithinACycle) {
  FaultNetwork net(ring());
  ASSERT_TRUE(net.ready());
  net.startAll();
  ASSERT_TRUE(net.running());
  for (uint32_t id = 1; id <= kNodes; ++id) net.client(id, nickOf(id));
  ASSERT_TRUE(waitFor([&] { return net.tablesHold(oneUserEach(), allNodes()); }, kConverge))
      << net.lastMismatch();

  // Back before any neighbour took it for dead, with a user of another name: the neighbours
  // still hold its old advertisement, of a higher sequence number than its new ones.
  net.killNode(3);
  net.startDaemon(3);
  net.startServer(3);
  ASSERT_TRUE(net.running());
  net.client(3, "newcomer");
  auto now = oneUserEach();
  now[3] = "newcomer";
  EXPECT_TRUE(waitFor([&] { return net.tablesHold(now, allNodes()); }, kRestartRecovery))
      << net.lastMismatch();
}

TEST_F(Faults, CutRingLinkIsRoutedAroundAndChannelMembersGetEachMessageOnce) {
  FaultNetwork net(ring());
  ASSERT_TRUE(net.ready());
  net.startAll();
  ASSERT_TRUE(net.running());
  LineClient& sender = net.joined(1, "sender", "#ring");
  std::vector<LineClient*> members;
  for (uint32_t id = 2; id <= kNodes; ++id) members.push_back(&net.joined(id, nickOf(id), "#ring"));
  // A second member on the far side of the cut, on the node whose route changes most.
  members.push_back(&net.joined(2, "second2", "#ring"));
  for (auto* m : members) {
    while (m->readLine(200ms)) {
    }
  }
  std::map<uint32_t, std::string> users = oneUserEach();
  users[1] = "sender";
  ASSERT_TRUE(waitFor(
      [&] {
        const auto t = net.userTable(1);
        return t && t->count("user2") && t->at("user2").nextHop == 2;
      },
      kConverge));

  // Link 1 - 2 cut both ways, for datagrams and chat connections alike.
  ASSERT_TRUE(net.ns().iptables({"-A", "INPUT", "-s", address(1), "-d", address(2), "-j", "DROP"}));
  ASSERT_TRUE(net.ns().iptables({"-A", "INPUT", "-s", address(2), "-d", address(1), "-j", "DROP"}));
  EXPECT_TRUE(waitFor(
      [&] {
        const auto t = net.userTable(1);
        return t && t->count("user2") && t->at("user2").nextHop == 5 &&
               t->at("user2").distance == 4;
      },
      kFailureKnown + kConverge));

  ASSERT_TRUE(probeUntilReached(sender, "#ring", members, kProbeWait, kConverge));
  sender.sendLine("PRIVMSG #ring :around the cut");
  const std::vector<std::string> who{"user2", "user3", "user4", "user5", "second2"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    expectExactlyOnce(*members[i], ":sender PRIVMSG #ring :around the cut", who[i]);
  }
  LineClient& user2 = *members[0];
  while (user2.readLine(10ms)) {
  }
  ASSERT_TRUE(probeUntilReached(sender, "user2", {&user2}, kProbeWait, kConverge));
  sender.sendLine("PRIVMSG user2 :the long way");
  expectExactlyOnce(user2, ":sender PRIVMSG user2 :the long way", "user2");
  EXPECT_TRUE(net.running());
}

TEST_F(Faults, DaemonRestartedUnderItsChatServerMakesItsUsersAndRoomsKnownAgain) {
  FaultNetwork net(ring());
  ASSERT_TRUE(net.ready());
  net.startAll();
  ASSERT_TRUE(net.running());
  LineClient& sender = net.joined(1, "sender", "#room");
  LineClient& member = net.joined(3, nickOf(3), "#room");
  while (sender.readLine(200ms)) {
  }
  std::map<uint32_t, std::string> users{{1, "sender"}, {3, nickOf(3)}};
  ASSERT_TRUE(waitFor([&] { return net.tablesHold(users, allNodes()); }, kConverge))
      << net.lastMismatch();

  net.killDaemon(3);
  // Its users are gone from the network before the daemon comes back, so that only what the
  // chat server registers again can bring them back.
  std::map<uint32_t, std::string> without{{1, "sender"}};
  ASSERT_TRUE(waitFor(
      [&] {
        return net.tablesHold(without, {1, 2, 4, 5});
      },
      kFailureKnown))
      << net.lastMismatch();
  net.startDaemon(3);
  ASSERT_TRUE(net.running());
  EXPECT_TRUE(waitFor([&] { return net.tablesHold(users, allNodes()); }, kConverge))
      << net.lastMismatch();
  ASSERT_TRUE(probeUntilReached(sender, "#room", {&member}, kProbeWait, kConverge));
  sender.sendLine("PRIVMSG #room :after the restart");
  expectExactlyOnce(member, ":sender PRIVMSG #room :after the restart", nickOf(3));
  ASSERT_TRUE(probeUntilReached(member, "sender", {&sender}, kProbeWait, kConverge));
  member.sendLine("PRIVMSG sender :and back");
  expectExactlyOnce(sender, ":user3 PRIVMSG sender :and back", "sender");
}

}  // namespace
