// The real chat server in welcome mode, with a stand-in daemon: the registration replies of RFC
// 2812, PONG before and after registration, prefixed JOIN notices; and by default none of it.
#include <gmock/gmock.h>

#include "chat_node.h"

namespace {

using namespace chat;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Fixture for one node whose daemon side is a FakeDaemon, so each test can see what the chat
// server tells its daemon; call start() before connectClient(), since clients connect to the
// server that start() launches.
class WelcomeNode : public ::testing::Test {
 protected:
  // net_ must be declared before daemon_, because members are built in declaration order and
  // daemon_ is built from net_.node(1).
  WelcomeNode() : net_({1}), daemon_(net_.node(1)) {}

  // The daemon listens first and then accepts the server's link, so the server is linked when this
  // returns; a failed ASSERT here leaves only start(), not the test that called it.
  void start(const std::vector<std::string>& options) {
    ASSERT_TRUE(daemon_.listening());
    // The empty list gives the server no neighbour nodes.
    server_ = startQuellan(net_, 1, {}, options);
    ASSERT_TRUE(daemon_.acceptLink());
    ASSERT_TRUE(server_->running()) << server_->err();
  }

  LineClient connectClient() {
    LineClient client;
    EXPECT_TRUE(client.connect(net_.node(1).host, net_.node(1).irc_port));
    return client;
  }

  TestNetwork net_;
  FakeDaemon daemon_;
  std::unique_ptr<Process> server_;
  // Every server reply in these tests is prefixed with this name.
  const std::string host_ = localHostName();
};

TEST_F(WelcomeNode, PongBeforeRegistrationThenWelcomeRepliesAndPrefixedJoin) {
  start({"--welcome", "--max-clients", "8"});
  LineClient alice = connectClient();
  alice.sendLine("PING :early-token");
  // In welcome mode a PING is answered even before NICK and USER; the second test expects 421 for
  // the same line without the option.
  EXPECT_EQ(alice.readLine(), ":" + host_ + " PONG " + host_ + " :early-token");

  alice.sendLine("NICK alice");
  alice.sendLine("USER al host server :Alice");
  // The seven lines are 001 to 004, 375, one MOTD body line and 376; lines[5] is left unchecked.
  const Lines lines = alice.readLines(7, kAfterLookup);
  ASSERT_EQ(lines.size(), 7u);
  // Only the start is compared, because the user@host part that follows comes from the lookup.
  EXPECT_THAT(lines[0], StartsWith(":" + host_ +
                                   " 001 alice :Welcome to the Internet Relay "
                                   "Network alice!al@"));
  EXPECT_EQ(lines[1],
            ":" + host_ + " 002 alice :Your host is " + host_ + ", running version nimbrel-0.1");
  EXPECT_THAT(lines[2], StartsWith(":" + host_ + " 003 alice :This server was created "));
  EXPECT_EQ(lines[3], ":" + host_ + " 004 alice " + host_ + " nimbrel-0.1 o o");
  EXPECT_EQ(lines[4], ":" + host_ + " 375 alice :- " + host_ + " Message of the day - ");
  EXPECT_EQ(lines[6], ":" + host_ + " 376 alice :End of /MOTD command");
  // Registration reaches the daemon as a single ADDUSER line.
  EXPECT_EQ(daemon_.next(), "ADDUSER alice");

  // The token is sent without a colon, but the PONG still carries it as a trailing parameter.
  alice.sendLine("PING later");
  EXPECT_EQ(alice.readLine(), ":" + host_ + " PONG " + host_ + " :later");
  alice.sendLine("JOIN #w");
  const auto join = alice.readLine();
  ASSERT_TRUE(join);
  // Welcome mode prefixes the JOIN with nick!user@host; only the nick and user are fixed, so the
  // host is skipped.
  EXPECT_THAT(*join, StartsWith(":alice!al@"));
  EXPECT_THAT(*join, ::testing::EndsWith(" JOIN #w"));
}

TEST_F(WelcomeNode, WithoutTheOptionsRegistrationAndJoinAreAsBefore) {
  start({});
  LineClient alice = connectClient();
  alice.sendLine("PING :tok");
  // Without --welcome, PING is an unknown command even before registration.
  EXPECT_EQ(alice.readLine(), ":" + host_ + " 421 PING :Unknown command");
  alice.sendLine("NICK alice");
  alice.sendLine("USER al host server :Alice");
  EXPECT_THAT(alice.readLines(3, kAfterLookup),
              ElementsAre(":" + host_ + " 375 alice :- " + host_ + " Message of the day - ",
                          ":" + host_ + " 372 alice :- Welcome to Nimbrel IRC Server v0.1",
                          ":" + host_ + " 376 alice :End of /MOTD command"));
  alice.sendLine("JOIN #w");
  // Without welcome mode the JOIN carries only the bare nick.
  EXPECT_EQ(alice.readLine(), ":alice JOIN #w");
}

TEST_F(WelcomeNode, BadCapacityEndsTheServerWithStatus255) {
  ASSERT_TRUE(daemon_.listening());
  // The Process is started directly rather than through start(), so its exit status can be
  // awaited; a capacity of 0 must end it with status 255 and a message naming the option.
  Process server(QUELLAN_BIN, {"1", net_.writeConfig(1, {}), "--max-clients", "0"});
  EXPECT_EQ(server.waitExit(), 255);
  EXPECT_THAT(server.err(), ::testing::HasSubstr("--max-clients"));
}

}  // namespace
