// PRIVMSG on a real chat server whose daemon and neighbour are stand-ins: what is served here,
// what the daemon is asked, what goes to the neighbour, and the errors the sender gets.
#include <gmock/gmock.h>

#include <string>

#include "chat_node.h"

namespace {

using namespace chat;
using ::testing::ElementsAre;

// Node 1's chat server with a fake daemon, and node 2, its neighbour, as a fake chat server.
class QuellanMessages : public ::testing::Test {
 protected:
  // net_ is declared before daemon_, so it exists when daemon_ is built from net_.node(1).
  QuellanMessages() : net_({1, 2}), daemon_(net_.node(1)) {}

  // The fake daemon and the fake neighbour listen before the server starts. The server links to
  // its daemon at start-up, and acceptLink takes that link.
  void SetUp() override {
    ASSERT_TRUE(daemon_.listening());
    neighbour_ = std::make_unique<LineServer>(net_.node(2).host, net_.node(2).irc_port);
    ASSERT_TRUE(neighbour_->listening());
    server_ = startQuellan(net_, 1, {2});
    ASSERT_TRUE(daemon_.acceptLink());
    ASSERT_TRUE(server_->running()) << server_->err();
  }

  const NodeSpec& node(uint32_t id) const { return net_.node(id); }

  // Also takes the ADDUSER line from the daemon link, so that a test's next daemon_.next() sees
  // the request that follows.
  LineClient registered(const std::string& nick) {
    LineClient client;
    EXPECT_TRUE(client.connect(node(1).host, node(1).irc_port));
    client.sendLine("NICK " + nick);
    // The user name is the nick plus "u". This is where "aliceu" and "bobu" in the replies come
    // from.
    client.sendLine("USER " + nick + "u host server :Real " + nick);
    EXPECT_EQ(client.readLines(3, kAfterLookup).size(), 3u);
    EXPECT_EQ(daemon_.next(), "ADDUSER " + nick);
    return client;
  }

  void join(LineClient& client, const std::string& room) {
    client.sendLine("JOIN " + room);
    EXPECT_EQ(client.readLines(3).size(), 3u);
  }

  std::string noSuchNick(const std::string& target) const {
    return ":" + host_ + " 401 " + target + " :No such nick/channel";
  }

  TestNetwork net_;
  FakeDaemon daemon_;
  std::unique_ptr<LineServer> neighbour_;
  std::unique_ptr<Process> server_;
  std::string host_ = localHostName();
};

TEST_F(QuellanMessages, LocalNicksAreServedUntilTheFirstRemoteOne) {
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  // bob is local and is served at once. dave is unknown here, so the daemon is asked about him,
  // and alice, who comes after the remote nick, is never served.
  alice.sendLine("PRIVMSG bob,dave,alice :hi  there");
  EXPECT_EQ(bob.readLine(), ":alice PRIVMSG bob :hi there");
  EXPECT_EQ(daemon_.next(), "NEXTHOP dave");
  // A "NONE" answer turns into a 401 for the nick that was asked about.
  daemon_.link().sendLine("NONE");
  EXPECT_EQ(alice.readLine(), noSuchNick("dave"));
  EXPECT_TRUE(alice.silentFor());
  EXPECT_TRUE(bob.silentFor());
}

TEST_F(QuellanMessages, ChannelIsServedHereAndAskedForAndEndsTheList) {
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  join(bob, "#c");
  EXPECT_EQ(daemon_.next(), "ADDCHAN #c");
  // The trailing text ":a:b  c" reaches bob as "a b c": the extra colons and the run of spaces
  // each become one space. bob, listed after the channel, is not served.
  alice.sendLine("PRIVMSG #c,bob ::a:b  c");
  EXPECT_EQ(bob.readLine(), ":alice PRIVMSG #c :a b c");
  // The number is the origin node: 1 for a sender on this server, 9 for the forward in the test
  // below.
  EXPECT_EQ(daemon_.next(), "NEXTHOPS 1 #c");
  daemon_.link().sendLine("NONE");
  EXPECT_EQ(alice.readLine(), noSuchNick("#c"));
  EXPECT_TRUE(bob.silentFor());
}

TEST_F(QuellanMessages, MissingRecipientOrTextIsRefused) {
  LineClient alice = registered("alice");
  alice.sendLine("PRIVMSG");
  alice.sendLine("PRIVMSG bob");
  alice.sendLine("PRIVMSG bob : :: ");
  alice.sendLine("PRIVMSG ,,, :hi");
  // There are four bad lines but only three replies. A bare PRIVMSG gets 411; no text, or text of
  // only colons and spaces, gets 412. ",,," produces nothing for the client or the daemon.
  EXPECT_THAT(alice.readLines(3), ElementsAre(":" + host_ + " 411 :No recipient given (PRIVMSG)",
                                              ":" + host_ + " 412 :No text to send",
                                              ":" + host_ + " 412 :No text to send"));
  EXPECT_TRUE(alice.silentFor());
  EXPECT_TRUE(daemon_.link().silentFor());
}

TEST_F(QuellanMessages, AnsweredRequestsGoToTheNeighbourNamed) {
  LineClient alice = registered("alice");
  alice.sendLine("PRIVMSG dave :over there");
  EXPECT_EQ(daemon_.next(), "NEXTHOP dave");
  alice.sendLine("PRIVMSG &far :all of you");
  EXPECT_EQ(daemon_.next(), "NEXTHOPS 1 &far");
  // Two requests are waiting, and the answers are paired with them by order. "OK 2 3" answers the
  // one about dave, and "OK 2" answers the one about &far.
  daemon_.link().sendLine("OK 2 3");
  daemon_.link().sendLine("OK 2");
  for (const char* expected :
       {"FORWARD 1 :alice PRIVMSG dave over there", "FORWARD 1 :alice PRIVMSG &far all of you"}) {
    // Each forward comes on a connection of its own, carrying one FORWARD line, which the server
    // then closes.
    auto link = neighbour_->accept();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->readLine(), expected);
    EXPECT_TRUE(link->waitClosed());
  }
  EXPECT_TRUE(alice.silentFor());
}

TEST_F(QuellanMessages, ForwardFromTheNeighbourIsDeliveredAndPassedOn) {
  LineClient bob = registered("bob");
  join(bob, "#c");
  EXPECT_EQ(daemon_.next(), "ADDCHAN #c");
  LineClient forward;
  // Binding the source to node 2's address makes the connection come from a configured neighbour.
  ASSERT_TRUE(forward.connect(node(1).host, node(1).irc_port, 3000ms, node(2).host));
  forward.sendLine("FORWARD 9 :zoe PRIVMSG #c hello from afar");
  forward.close();
  EXPECT_EQ(bob.readLine(), ":zoe PRIVMSG #c :hello from afar");
  // After the local delivery, the channel is still asked about for the other nodes, carrying the
  // origin node 9 from the FORWARD line.
  EXPECT_EQ(daemon_.next(), "NEXTHOPS 9 #c");
}

TEST_F(QuellanMessages, ForwardFromAnUnconfiguredAddressIsIgnored) {
  LineClient bob = registered("bob");
  const std::string stranger = node(1).host.substr(0, node(1).host.rfind('.')) + ".200";
  LineClient forward;
  ASSERT_TRUE(forward.connect(node(1).host, node(1).irc_port, 3000ms, stranger));
  forward.sendLine("FORWARD 9 :zoe PRIVMSG bob hi");
  forward.sendLine("FORWARD 9 :zoe PRIVMSG dave hi");
  EXPECT_TRUE(forward.silentFor());
  EXPECT_TRUE(bob.silentFor());
  EXPECT_TRUE(daemon_.link().silentFor());
}

TEST_F(QuellanMessages, WithoutItsDaemonARemoteTargetGetsNoSuchNickAtOnce) {
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  daemon_.stop();
  ASSERT_TRUE(server_->waitForErr("daemon link closed"));
  // bob is still served locally. dave gets a 401 at once, because there is no daemon to ask.
  alice.sendLine("PRIVMSG bob,dave :hi");
  EXPECT_EQ(bob.readLine(), ":alice PRIVMSG bob :hi");
  EXPECT_EQ(alice.readLine(), noSuchNick("dave"));
  alice.sendLine("PRIVMSG #c :hi");
  EXPECT_EQ(alice.readLine(), noSuchNick("#c"));
}

}  // namespace
