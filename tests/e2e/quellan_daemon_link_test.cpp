// The chat server when its daemon goes away and comes back: local service goes on, and the
// daemon learns again every registered nick and every room.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "chat_node.h"

namespace {

using namespace chat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr Millis kReconnect = 10000ms;

class QuellanDaemonLink : public ChatNode {};

TEST_F(QuellanDaemonLink, LocalServiceGoesOnAndDaemonRelearnsEverything) {
  const std::string s = ":" + server();
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  alice.sendLine("JOIN #a");
  alice.readLines(3);
  bob.sendLine("JOIN #b");
  bob.readLines(3);
  EXPECT_THAT(daemon_.take(2), ElementsAre("ADDCHAN #a", "ADDCHAN #b"));

  daemon_.stop();
  EXPECT_TRUE(server_->waitForErr("daemon link closed"));

  // Registration, rooms, LIST, WHO and local messages without a daemon.
  LineClient carol = registeredWithoutDaemon("carol");
  carol.sendLine("JOIN #a");
  EXPECT_THAT(carol.readLines(3), ElementsAre(":carol JOIN #a", s + " 353 carol = #a :alice carol",
                                              s + " 366 carol #a :End of /NAMES list"));
  EXPECT_EQ(alice.readLine(), ":carol JOIN #a");
  carol.sendLine("PRIVMSG alice :still here");
  EXPECT_EQ(alice.readLine(), ":carol PRIVMSG alice :still here");
  carol.sendLine("LIST");
  EXPECT_THAT(carol.readLines(4),
              ElementsAre(s + " 321 carol Channel :Users Name", s + " 322 carol #b :1",
                          s + " 322 carol #a :2", s + " 323 carol :End of /LIST"));
  carol.sendLine("WHO #b");
  EXPECT_THAT(carol.readLines(2),
              ElementsAre(s + " 352 carol #b bobu localhost " + server() + " bob H :0 Real bob ",
                          s + " 315 carol #b :End of /WHO list."));

  // The daemon's entry is never a client's: four clients are served, the fifth is not.
  LineClient dave = connectClient();
  dave.sendLine("LIST");
  EXPECT_EQ(dave.readLines(4).size(), 4u);
  LineClient fifth = connectClient();
  EXPECT_TRUE(fifth.waitClosed());
  EXPECT_TRUE(server_->running());

  daemon_.restart(node());
  ASSERT_TRUE(daemon_.acceptLink(kReconnect)) << "no reconnection";
  EXPECT_THAT(daemon_.take(5), UnorderedElementsAre("ADDUSER alice", "ADDUSER bob", "ADDUSER carol",
                                                    "ADDCHAN #a", "ADDCHAN #b"));
  EXPECT_TRUE(server_->waitForErr("daemon link is back"));

  // And the link serves as before.
  dave.sendLine("NICK dave");
  dave.sendLine("USER d h s :Dave");
  EXPECT_EQ(dave.readLines(3, kAfterLookup), motdFor("dave"));
  EXPECT_EQ(daemon_.next(), "ADDUSER dave");
}

TEST_F(QuellanDaemonLink, RequestsWaitingWhenTheLinkGoesAreNotLeftHanging) {
  LineClient alice = registered("alice");
  alice.sendLine("PRIVMSG faraway :hello");
  EXPECT_EQ(daemon_.next(), "NEXTHOP faraway");
  daemon_.stop();
  EXPECT_EQ(alice.readLine(), ":" + server() + " 401 faraway :No such nick/channel");
}

TEST_F(QuellanDaemonLink, DaemonAnswerIsReadAsSoonAsItArrives) {
  LineClient alice = registered("alice");
  for (int round = 0; round < 3; ++round) {
    alice.sendLine("PRIVMSG nobody" + std::to_string(round) + " :hi");
    EXPECT_EQ(daemon_.next(), "NEXTHOP nobody" + std::to_string(round));
    // Let the server settle into a wait with nothing from its clients; an answer must not then
    // sit unread until that wait's second is over.
    std::this_thread::sleep_for(1200ms);
    const auto sent = std::chrono::steady_clock::now();
    daemon_.link().sendLine("NONE");
    EXPECT_EQ(alice.readLine(),
              ":" + server() + " 401 nobody" + std::to_string(round) + " :No such nick/channel");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms) << "round " << round;
  }
}

// With the real daemon: after it is restarted with empty tables, the advertisements it sends to
// its neighbour name the server's users and channels again.
TEST(QuellanDaemonRestart, RestartedDaemonAdvertisesTheServersNamesAgain) {
  TestNetwork net({1, 2});
  UdpPeer neighbour(net.node(2).host, net.node(2).routing_port);
  ASSERT_TRUE(neighbour.bound());
  auto daemon = startTovrin(net, 1, {2});
  auto server = startQuellan(net, 1, {2});
  ASSERT_TRUE(server->running()) << server->err();

  LineClient alice;
  ASSERT_TRUE(alice.connect(net.node(1).host, net.node(1).irc_port));
  alice.sendLine("NICK alice");
  alice.sendLine("USER al h s :Alice");
  ASSERT_EQ(alice.readLines(3, kAfterLookup).size(), 3u);
  alice.sendLine("JOIN #x");
  ASSERT_EQ(alice.readLines(3).size(), 3u);

  auto advertises = [](const Datagram& d, bool withNames) {
    const bool names = std::count(d.users.begin(), d.users.end(), "alice") == 1 &&
                       std::count(d.channels.begin(), d.channels.end(), "#x") == 1;
    return d.isAdvertisement() && d.nodeID == 1 && names == withNames;
  };
  auto from1 = [&](bool withNames) {
    return neighbour.receiveMatching(
        [&](const std::vector<uint8_t>& bytes) {
          return advertises(Datagram::decode(bytes), withNames);
        },
        kReconnect);
  };
  ASSERT_TRUE(from1(true).has_value()) << "the first daemon learnt the names";

  daemon->kill();
  daemon = startTovrin(net, 1, {2});
  // The restarted daemon's first advertisement knows no names; a later one has them all.
  ASSERT_TRUE(from1(false).has_value());
  EXPECT_TRUE(from1(true).has_value()) << server->err();
  EXPECT_THAT(server->err(), HasSubstr("daemon link is back"));
}

}  // namespace
