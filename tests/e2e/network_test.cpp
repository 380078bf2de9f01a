// Whole networks on real processes: a routing daemon and a chat server per node, each node on
// its own loopback address. Messages travel from chat server to chat server as the daemons
// route them.
#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat_probe.h"
#include "harness.h"

namespace {

using namespace harness;

using Links = std::map<uint32_t, std::vector<uint32_t>>;

// kLine chains the four nodes as 1-2-3-4, and every link is listed on both of its ends. kRing adds
// the link between 4 and 1, so node 3 is two hops from node 1 whichever way a message goes.
const Links kLine{{1, {2}}, {2, {1, 3}}, {3, {2, 4}}, {4, {3}}};
const Links kRing{{1, {2, 4}}, {2, {1, 3}}, {3, {2, 4}}, {4, {3, 1}}};

// Registration may wait on the resolver for the client's host name.
constexpr Millis kRegistration = 12000ms;
// Advertisements every second, neighbours dead after 3 silent seconds: routes settle within a
// few seconds, failures are known within a few more.
constexpr Millis kSettle = 40000ms;
// The wait for one probe's answer, or for one reply line in the restart test; kSettle bounds the
// retries as a whole.
constexpr Millis kProbeWait = 1500ms;

// Holds one daemon and one chat server for each node in a Links map. Every process lives in
// processes_ under key(), so replacing or erasing an entry is all that start and kill do.
class ChatNetwork {
 public:
  // Every daemon starts before any chat server. A chat server with no daemon to link to exits at
  // start-up with "daemon socket connecting error", as QuellanStartUp shows.
  explicit ChatNetwork(const Links& links) : links_(links), net_(ids(links)) {
    for (const auto& [id, neighbours] : links_) startDaemon(id);
    for (const auto& [id, neighbours] : links_) startServer(id);
  }

  // Checks every process still held, so nodes that were killed are not counted. With nothing
  // started it returns true.
  bool running() {
    for (auto& [id, process] : processes_) {
      if (!process->running()) return false;
    }
    return true;
  }

  // links_.at throws for an id that is not in the network. After kill() the entry is gone, so a
  // restart inserts it anew.
  void startDaemon(uint32_t id) { processes_[key(id, 0)] = startTovrin(net_, id, links_.at(id)); }
  void startServer(uint32_t id) { processes_[key(id, 1)] = startQuellan(net_, id, links_.at(id)); }
  // Both programs of the node are killed at once, as when its host fails.
  void kill(uint32_t id) {
    processes_.erase(key(id, 1));
    processes_.erase(key(id, 0));
  }

  // Registers with NICK, then USER, and expects the three greeting lines. The checks are EXPECTs,
  // so a failed registration is reported under the nick, yet the client is still returned.
  LineClient client(uint32_t id, const std::string& nick) {
    LineClient c;
    EXPECT_TRUE(c.connect(net_.node(id).host, net_.node(id).irc_port)) << nick;
    c.sendLine("NICK " + nick);
    c.sendLine("USER " + nick + " host server :Real " + nick);
    EXPECT_EQ(c.readLines(3, kRegistration).size(), 3u) << nick;
    return c;
  }

 private:
  // Gives the daemon the even key and the server the odd one, so node 3 gets 6 and 7. The keys
  // stay distinct for every id as long as id * 2 + 1 fits in 32 bits.
  static uint32_t key(uint32_t id, uint32_t program) { return id * 2 + program; }
  // Links is a std::map, so the ids come out in ascending order: {1, 2, 3, 4} for kLine.
  static std::vector<uint32_t> ids(const Links& links) {
    std::vector<uint32_t> v;
    for (const auto& [id, neighbours] : links) v.push_back(id);
    return v;
  }

  Links links_;
  TestNetwork net_;
  std::map<uint32_t, std::unique_ptr<Process>> processes_;
};

// Reads lines until one read waits kNoDuplicate in vain, and fails on any line equal to
// `unexpected`. This also drains the client.
void expectNever(LineClient& client, const std::string& unexpected, const std::string& who) {
  for (auto line = client.readLine(kNoDuplicate); line; line = client.readLine(kNoDuplicate)) {
    EXPECT_NE(*line, unexpected) << who;
  }
}

TEST(Network, NickTwoAndThreeHopsAwayGetsThePrivateMessage) {
  ChatNetwork network(kLine);
  ASSERT_TRUE(network.running());
  LineClient alice = network.client(1, "alice");
  LineClient bob = network.client(3, "bob");
  LineClient carol = network.client(4, "carol");
  // Both targets must be reachable before the real messages count, so routes have settled across
  // two and three hops.
  ASSERT_TRUE(probeUntilReached(alice, "bob", {&bob}, kProbeWait, kSettle));
  ASSERT_TRUE(probeUntilReached(alice, "carol", {&carol}, kProbeWait, kSettle));

  // The expected delivery has one space where two were sent, so the run of spaces is collapsed on
  // the way.
  alice.sendLine("PRIVMSG bob :two  hops away");
  expectExactlyOnce(bob, ":alice PRIVMSG bob :two hops away", "bob");
  // carol is remote and ends the list, so bob, who comes after her, must get nothing.
  alice.sendLine("PRIVMSG carol,bob :three hops");
  expectExactlyOnce(carol, ":alice PRIVMSG carol :three hops", "carol");
  expectNever(bob, ":alice PRIVMSG bob :three hops", "bob after a remote nick ended the list");
  carol.sendLine("PRIVMSG alice :and back");
  expectExactlyOnce(alice, ":carol PRIVMSG alice :and back", "alice");
}

// memberNodes may repeat a node or name the sender's own node. This puts several members on one
// node, and one member beside the sender.
struct ChannelCase {
  const char* name;
  Links links;
  uint32_t senderNode;
  std::vector<uint32_t> memberNodes;
};

class NetworkChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(NetworkChannel, EveryMemberGetsTheMessageOnceAndTheSenderNever) {
  const ChannelCase& c = GetParam();
  ChatNetwork network(c.links);
  ASSERT_TRUE(network.running());
  LineClient sender = network.client(c.senderNode, "sender");
  sender.sendLine("JOIN #room");
  ASSERT_EQ(sender.readLines(3).size(), 3u);
  std::vector<LineClient> members;
  for (std::size_t i = 0; i < c.memberNodes.size(); ++i) {
    // Members are named m0, m1, … by their position in memberNodes.
    members.push_back(network.client(c.memberNodes[i], "m" + std::to_string(i)));
    members.back().sendLine("JOIN #room");
    ASSERT_EQ(members.back().readLines(3).size(), 3u);
  }
  // Members on the same node learn of each other's arrival.
  for (auto& member : members) {
    while (member.readLine(100ms)) {
    }
  }
  // The sender also hears about members who joined on its own node. Those lines are dropped so
  // that expectNever sees only what comes after.
  while (sender.readLine(100ms)) {
  }
  std::vector<LineClient*> recipients;
  for (auto& member : members) recipients.push_back(&member);
  ASSERT_TRUE(probeUntilReached(sender, "#room", recipients, kProbeWait, kSettle));

  sender.sendLine("PRIVMSG #room :to all of you");
  for (std::size_t i = 0; i < members.size(); ++i) {
    expectExactlyOnce(members[i], ":sender PRIVMSG #room :to all of you",
                      "member on node " + std::to_string(c.memberNodes[i]));
  }
  // Even in the ring, where the message could come back around the other side, the sender never
  // gets its own message.
  expectNever(sender, ":sender PRIVMSG #room :to all of you", "sender");
}

INSTANTIATE_TEST_SUITE_P(Shapes, NetworkChannel,
                         ::testing::Values(ChannelCase{"LineFromAnEnd", kLine, 1, {1, 2, 4}},
                                           ChannelCase{"LineFromTheMiddle", kLine, 2, {1, 3, 4, 4}},
                                           ChannelCase{"Ring", kRing, 1, {2, 3, 4, 1}},
                                           ChannelCase{"RingOppositeOnly", kRing, 3, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Network, NickOnANodeThatDiesAndComesBack) {
  // A line of three nodes, where node 3 is two hops from node 1.
  const Links line{{1, {2}}, {2, {1, 3}}, {3, {2}}};
  ChatNetwork network(line);
  ASSERT_TRUE(network.running());
  LineClient alice = network.client(1, "alice");
  {
    LineClient dave = network.client(3, "dave");
    ASSERT_TRUE(probeUntilReached(alice, "dave", {&dave}, kProbeWait, kSettle));
    network.kill(3);
  }

  // Once the failure is known, the message is refused; until then it may be lost on its way.
  int round = 0;
  // Each try sends a message with a new number and reads one line. Only a 401 for dave ends the
  // wait.
  EXPECT_TRUE(waitFor(
      [&] {
        alice.sendLine("PRIVMSG dave :are you there " + std::to_string(++round));
        const auto line = alice.readLine(kProbeWait);
        return line && line->find(" 401 dave :No such nick/channel") != std::string::npos;
      },
      kSettle));

  // The daemon is restarted first, in the same order as in the constructor.
  network.startDaemon(3);
  network.startServer(3);
  LineClient dave = network.client(3, "dave");
  ASSERT_TRUE(probeUntilReached(alice, "dave", {&dave}, kProbeWait, kSettle));
  alice.sendLine("PRIVMSG dave :welcome back");
  expectExactlyOnce(dave, ":alice PRIVMSG dave :welcome back", "dave");
}

}  // namespace
