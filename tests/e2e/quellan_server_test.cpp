// The chat server as its clients and its daemon see it: start-up, registration, rooms and the
// framing of what clients send.
#include <gmock/gmock.h>

#include "chat_node.h"

namespace {

using namespace chat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// ---------------------------------------------------------------------------------- start-up

TEST(QuellanStartUp, TooFewArgumentsPrintUsageAndFail) {
  TestNetwork net({1});
  Process onlyId(QUELLAN_BIN, {"1"});
  // Exit status is 255, and the usage line on stdout names the binary as it was run.
  EXPECT_EQ(onlyId.waitExit(), 255);
  EXPECT_EQ(onlyId.out(), std::string(QUELLAN_BIN) + " <nodeID> <config file>\n");
  Process none(QUELLAN_BIN, {});
  EXPECT_EQ(none.waitExit(), 255);
}

TEST(QuellanStartUp, NodeIdNotInFileIsRefused) {
  TestNetwork net({1});
  // The configuration is written for node 1, but node 7 is asked for. The result is exit status 1
  // and "Invalid NodeID" on stdout.
  Process server(QUELLAN_BIN, {"7", net.writeConfig(1, {})});
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_EQ(server.out(), "Invalid NodeID\n");
}

TEST(QuellanStartUp, OptionsBeforeThePositionalArgumentsAreNotUnderstood) {
  TestNetwork net({1});
  net.writeConfig(1, {});
  // The node ID and the file have to come first; options are only understood after them.
  Process server(QUELLAN_BIN, {"-v", "1", "1", net.dir() + "/1.conf"});
  EXPECT_EQ(server.waitExit(), 255) << "the value of -v is taken for the file name";
  EXPECT_THAT(server.err(), HasSubstr("can't open config_file = 1"));
}

TEST(QuellanStartUp, MissingDaemonEndsStartUpBeforeTheIrcPortOpens) {
  TestNetwork net({1});
  Process server(QUELLAN_BIN, {"1", net.writeConfig(1, {})});
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_THAT(server.err(), HasSubstr("daemon socket connecting error"));
  // The IRC port can still be bound by another listener, which shows the server never opened it.
  LineServer irc(net.node(1).host, net.node(1).irc_port);
  EXPECT_TRUE(irc.listening());
}

TEST(QuellanStartUp, IrcPortTakenEndsStartUpAfterTheDaemonLink) {
  TestNetwork net({1});
  FakeDaemon daemon(net.node(1));
  // The squatter holds the IRC port, so the server links to its daemon first and then fails to
  // bind.
  LineServer squatter(net.node(1).host, net.node(1).irc_port);
  ASSERT_TRUE(squatter.listening());
  Process server(QUELLAN_BIN, {"1", net.writeConfig(1, {})});
  EXPECT_TRUE(daemon.acceptLink());
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_THAT(server.err(), HasSubstr("bad binding of socket"));
}

TEST(QuellanStartUp, VerboseStartUpLinesInOrder) {
  TestNetwork net({1});
  const NodeSpec& n = net.node(1);
  FakeDaemon daemon(n);
  auto verbose = startQuellan(net, 1, {}, {"-v", "1"});
  ASSERT_TRUE(daemon.acceptLink());
  const std::string expected = "I am node 1 and I listen on port " + std::to_string(n.irc_port) +
                               " for new users\nLocal host name: " + localHostName() +
                               "\nServer connected to daemon on local port " +
                               std::to_string(n.local_port) + "\n";
  EXPECT_TRUE(verbose->waitForOut(expected)) << verbose->out();
  // The expected lines must come first and in this order. More output may follow them.
  EXPECT_EQ(verbose->out().substr(0, expected.size()), expected);
}

TEST(QuellanStartUp, QuietStartUpPrintsOnlyTheHostName) {
  TestNetwork net({1});
  FakeDaemon daemon(net.node(1));
  auto quiet = startQuellan(net, 1, {}, {"-v", "2"});
  ASSERT_TRUE(daemon.acceptLink());
  // The wait is for the end of the first line. After that, the whole output must be that one line.
  EXPECT_TRUE(quiet->waitForOut("\n"));
  EXPECT_EQ(quiet->out(), "Local host name: " + localHostName() + "\n");
}

// ------------------------------------------------------------------------------ registration

class QuellanRegistration : public ChatNode {};

TEST_F(QuellanRegistration, NickThenUserAndUserThenNick) {
  LineClient alice = connectClient();
  alice.sendLine("NICK alice");
  // NICK on its own draws no reply; the greeting comes once both NICK and USER have arrived, in
  // either order.
  EXPECT_TRUE(alice.silentFor());
  alice.sendLine("USER al host server :Alice");
  EXPECT_EQ(alice.readLines(3, kAfterLookup), motdFor("alice"));
  EXPECT_EQ(daemon_.next(), "ADDUSER alice");

  LineClient bob = connectClient();
  bob.sendLine("USER bo host server :Bob");
  bob.sendLine("NICK bobbybobbyboo");
  // "bobbybobbyboo" has 13 characters and is kept as its first 9, "bobbybobb".
  EXPECT_EQ(bob.readLines(3, kAfterLookup), motdFor("bobbybobb")) << "the nick is cut to 9";
  EXPECT_EQ(daemon_.next(), "ADDUSER bobbybobb");
}

TEST_F(QuellanRegistration, EachRefusalGetsItsReply) {
  LineClient alice = registered("alice");
  LineClient client = connectClient();
  const std::string s = ":" + server();
  // All cases run on one unregistered client. The lowercase "nick" is unknown, a nick starting
  // with a digit is erroneous, and three words after USER are too few.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HELLO world", s + " 421 HELLO :Unknown command"},
      {"nick carol", s + " 421 nick :Unknown command"},
      {"JOIN #room", s + " 451 :You have not registered"},
      {"QUIT", s + " 451 :You have not registered"},
      {"NICK", s + " 431 :No nickname given"},
      {"NICK 2pac", s + " 432 2pac :Erroneus nickname"},
      {"NICK alice", s + " 433 alice :Nickname is already in use"},
      {"USER only three words", s + " 461 USER :Not enough parameters"},
  };
  for (const auto& [line, reply] : cases) {
    client.sendLine(line);
    EXPECT_EQ(client.readLine(kAfterLookup), reply) << line;
  }
  alice.sendLine("USER again h s :Again");
  // A second USER from a client that has already registered gets 462.
  EXPECT_EQ(alice.readLine(), s + " 462 :You may not reregister");
  EXPECT_TRUE(client.silentFor()) << "one reply per refusal";
}

TEST_F(QuellanRegistration, ClientWithoutHostNameIsKnownByItsAddress) {
  LineClient alice;
  // The connection comes from node().host. WHO then shows that dotted address where the other
  // tests show "localhost".
  ASSERT_TRUE(alice.connect(node().host, node().irc_port, 3000ms, node().host));
  alice.sendLine("NICK alice");
  alice.sendLine("USER al host server :Alice");
  EXPECT_EQ(alice.readLines(3, kAfterLookup), motdFor("alice"));
  alice.sendLine("JOIN #r");
  alice.readLines(3);
  alice.sendLine("WHO #r");
  EXPECT_EQ(alice.readLine(), ":" + server() + " 352 alice #r al " + node().host + " " + server() +
                                  " alice H :0 Alice ");
}

TEST_F(QuellanRegistration, NickChangeSeenByRoomMembersThenDaemon) {
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  alice.sendLine("JOIN #r");
  alice.readLines(3);
  EXPECT_EQ(daemon_.next(), "ADDCHAN #r");
  bob.sendLine("JOIN #r");
  bob.readLines(3);
  // Takes bob's JOIN notice off alice's connection, so the next line alice reads is the nick
  // change.
  alice.readLine();

  alice.sendLine("NICK anna");
  const std::string change = ":alice!aliceu@localhost NICK anna";
  EXPECT_EQ(alice.readLine(), change);
  EXPECT_EQ(bob.readLine(), change);
  // The daemon is told to remove the old nick before it is told to add the new one. The real name
  // stays "Real alice".
  EXPECT_THAT(daemon_.take(2), ElementsAre("REMOVEUSER alice", "ADDUSER anna"));
  bob.sendLine("WHO #r");
  EXPECT_THAT(bob.readLine(), testing::Optional(HasSubstr(" anna H :0 Real alice ")));
}

TEST_F(QuellanRegistration, QuitNotifiesRoomClosesAndTellsDaemonUserBeforeChannel) {
  LineClient alice = registered("alice");
  LineClient bob = registered("bob");
  alice.sendLine("JOIN #a");
  alice.readLines(3);
  bob.sendLine("JOIN #b");
  bob.readLines(3);
  EXPECT_THAT(daemon_.take(2), ElementsAre("ADDCHAN #a", "ADDCHAN #b"));

  alice.sendLine("QUIT :bye");
  // The ":bye" text is not used; the reply carries a fixed text instead.
  EXPECT_EQ(alice.readLine(), ":alice!aliceu@localhost QUIT :alice has left the channel");
  EXPECT_TRUE(alice.waitClosed());
  // The user is removed before the channel that alice's leaving emptied.
  EXPECT_THAT(daemon_.take(2), ElementsAre("REMOVEUSER alice", "REMOVECHAN #a"));

  bob.sendLine("LIST");
  EXPECT_THAT(bob.readLines(3), ElementsAre(":" + server() + " 321 bob Channel :Users Name",
                                            ":" + server() + " 322 bob #b :1",
                                            ":" + server() + " 323 bob :End of /LIST"));
}

// ---------------------------------------------------------------------------------- channels

class QuellanChannels : public ChatNode {};

TEST_F(QuellanChannels, JoinCreateEnterListWhoPart) {
  const std::string s = ":" + server();
  LineClient a = registered("A");
  LineClient b = registered("B");
  LineClient c = registered("C");

  a.sendLine("JOIN #first");
  EXPECT_THAT(a.readLines(3), ElementsAre(":A JOIN #first", s + " 353 A = #first :A",
                                          s + " 366 A #first :End of /NAMES list"));
  EXPECT_EQ(daemon_.next(), "ADDCHAN #first");
  b.sendLine("JOIN #second");
  b.readLines(3);
  EXPECT_EQ(daemon_.next(), "ADDCHAN #second");
  c.sendLine("JOIN #third");
  c.readLines(3);
  EXPECT_EQ(daemon_.next(), "ADDCHAN #third");

  c.sendLine("LIST");
  // LIST shows the newest channel first.
  EXPECT_THAT(c.readLines(5), ElementsAre(s + " 321 C Channel :Users Name", s + " 322 C #third :1",
                                          s + " 322 C #second :1", s + " 322 C #first :1",
                                          s + " 323 C :End of /LIST"));

  // B's room empties and goes; #third moves down and keeps its member.
  b.sendLine("JOIN #third");
  // A client is in one room at a time. Joining #third first sends the leave notice to B's old
  // room, whose only member is B, and that room then goes.
  EXPECT_EQ(b.readLine(), ":B!Bu@localhost QUIT :B has left the channel");
  EXPECT_THAT(b.readLines(3), ElementsAre(":B JOIN #third", s + " 353 B = #third :C B",
                                          s + " 366 B #third :End of /NAMES list"));
  EXPECT_EQ(c.readLine(), ":B JOIN #third");
  EXPECT_EQ(daemon_.next(), "REMOVECHAN #second");

  a.sendLine("JOIN #third");
  EXPECT_EQ(a.readLine(), ":A!Au@localhost QUIT :A has left the channel");
  EXPECT_EQ(c.readLine(), ":A JOIN #third");
  EXPECT_EQ(b.readLine(), ":A JOIN #third");
  EXPECT_THAT(a.readLines(3), ElementsAre(":A JOIN #third", s + " 353 A = #third :C B A",
                                          s + " 366 A #third :End of /NAMES list"));
  EXPECT_EQ(daemon_.next(), "REMOVECHAN #first");

  LineClient watcher = connectClient();
  watcher.sendLine("WHO #third");
  // The watcher never registered. Its nick is empty, which leaves two spaces after "352".
  EXPECT_THAT(watcher.readLines(4),
              ElementsAre(s + " 352  #third Cu localhost " + server() + " C H :0 Real C ",
                          s + " 352  #third Bu localhost " + server() + " B H :0 Real B ",
                          s + " 352  #third Au localhost " + server() + " A H :0 Real A ",
                          s + " 315  #third :End of /WHO list."));

  // PART with no argument leaves the current room. The notice goes to every member, the leaver
  // included.
  b.sendLine("PART");
  const std::string bLeaves = ":B!Bu@localhost QUIT :B has left the channel";
  EXPECT_EQ(c.readLine(), bLeaves);
  EXPECT_EQ(b.readLine(), bLeaves);
  EXPECT_EQ(a.readLine(), bLeaves);
  watcher.sendLine("LIST");
  EXPECT_THAT(watcher.readLines(3), ElementsAre(s + " 321  Channel :Users Name",
                                                s + " 322  #third :2", s + " 323  :End of /LIST"));
  EXPECT_TRUE(daemon_.link().silentFor()) << "the room still has members";
}

// Hanging up is handled like QUIT: the user is removed first, then the room the user emptied.
TEST_F(QuellanChannels, LeavingByHangUpEmptiesRoomAfterRemovingUser) {
  LineClient a = registered("A");
  a.sendLine("JOIN &solo");
  a.readLines(3);
  EXPECT_EQ(daemon_.next(), "ADDCHAN &solo");
  a.close();
  EXPECT_THAT(daemon_.take(2), ElementsAre("REMOVEUSER A", "REMOVECHAN &solo"));
}

// ----------------------------------------------------------------------------------- framing

class QuellanFraming : public ChatNode {};

TEST_F(QuellanFraming, BurstOfCommandsInOneWriteAllHandledInOrder) {
  LineClient client = connectClient();
  std::string burst = "NICK burst\r\nUSER u h s :Burst\r\n";
  // More than one read's worth: commands cut by the end of a read must come through whole.
  for (int i = 0; i < 200; ++i) burst += "CMD" + std::to_string(i) + "\r\n";
  burst += "JOIN #b\r\n";
  ASSERT_GT(burst.size(), 1024u);
  client.sendRaw(burst);
  // 3 greeting lines, then 200 replies of 421, then 3 JOIN lines make 206 lines. So lines[203] is
  // the first JOIN line.
  const Lines lines = client.readLines(3 + 200 + 3, kAfterLookup);
  ASSERT_EQ(lines.size(), 206u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(lines[3 + i], ":" + server() + " 421 CMD" + std::to_string(i) + " :Unknown command");
  }
  EXPECT_EQ(lines[203], ":burst JOIN #b");
  EXPECT_THAT(daemon_.take(2), ElementsAre("ADDUSER burst", "ADDCHAN #b"));
}

TEST_F(QuellanFraming, LinesSplitAcrossWritesAreJoined) {
  LineClient client = registered("split");
  client.sendRaw("JO");
  EXPECT_TRUE(client.silentFor(200ms));
  // Until a line end arrives, the pieces "JO" and "IN #sp" are held with no reply.
  client.sendRaw("IN #sp");
  EXPECT_TRUE(client.silentFor(200ms));
  // A bare "\n" ends a line too, which completes "JOIN #split". "LI" then waits for the rest of
  // its line.
  client.sendRaw("lit\nLI");
  EXPECT_EQ(client.readLine(), ":split JOIN #split");
  // Skips the 353 and 366 lines of the JOIN.
  client.readLines(2);
  client.sendRaw("ST\r\n");
  EXPECT_EQ(client.readLines(3).at(1), ":" + server() + " 322 split #split :1");
}

TEST_F(QuellanFraming, FifthConnectionIsClosedWithoutReplyAndOthersGoOn) {
  std::vector<LineClient> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connectClient());
    clients.back().sendLine("LIST");
    ASSERT_EQ(clients.back().readLines(2).size(), 2u) << "client " << i << " is served";
  }
  LineClient fifth = connectClient();
  fifth.sendLine("LIST");
  EXPECT_TRUE(fifth.waitClosed());
  // It may have been a neighbour's FORWARD: the loss is never silent.
  EXPECT_TRUE(server_->waitForErr("turned away: all 4 client entries are taken")) << server_->err();

  // Closing a client frees its entry, but the server may notice the close later, so the new
  // connection is retried until it is served.
  clients[0].close();
  LineClient later;
  EXPECT_TRUE(waitFor([&] {
    later = connectClient();
    later.sendLine("LIST");
    return later.readLines(2, 500ms).size() == 2u;
  }));
  // The client that was connected all along is still served.
  clients[3].sendLine("LIST");
  EXPECT_EQ(clients[3].readLines(2).size(), 2u);
}

TEST_F(QuellanFraming, LongLineIsCutToFitWithItsLineEnd) {
  LineClient client = connectClient();
  // The 421 reply repeats the 505-character word after the server prefix, which is too long for
  // one line. It is cut to 509 characters.
  const std::string word(505, 'w');
  client.sendLine(word);
  const auto reply = client.readLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 509u);
  EXPECT_EQ(*reply, (":" + server() + " 421 " + word).substr(0, 509));
  client.sendLine("LIST");
  EXPECT_EQ(client.readLine(), ":" + server() + " 321  Channel :Users Name")
      << "the cut line still ended where it should";
}

}  // namespace
