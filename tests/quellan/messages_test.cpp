/*
 * Tests how PRIVMSG targets are served and how requests to the daemon are queued and answered. A
 * local nick or room gets the line at once. The first remote nick or channel in a target list
 * becomes a request in msgQueue, a ring of kQueueSlots slots with head and tail indexes, and the
 * daemon is asked with NEXTHOP or NEXTHOPS. Lines from entry 0 answer the request at head in
 * arrival order: NONE gives the requester a 401, OK with numbers forwards to those nodes, and
 * other lines retire it silently. Requester serials decide whether a late 401 still has its
 * client.
 */
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "network_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using namespace std::chrono_literals;

// The 401 reply a requester gets when its target cannot be reached.
std::string noSuchNick(const std::string& target) {
  return ":srv 401 " + target + " :No such nick/channel";
}

// alice on entry 1 in no room; bob (2) and carol (3) in #chat, in that order.
class MessagesTest : public NetworkFixture {
 protected:
  // Entries are drained after set-up, so each test starts with no pending output.
  void SetUp() override {
    NetworkFixture::SetUp();
    registerClient(1, "alice");
    registerClient(2, "bob");
    registerClient(3, "carol");
    say(2, "JOIN #chat");
    say(3, "JOIN #chat");
    for (int i = 0; i < connectionCount(); ++i) linesTo(i);
  }

  // The request that is answered next, as its target, or "" when none waits.
  static std::string currentTarget() {
    // head indexes the oldest request; a pending count of 0 in that slot means nothing is waiting.
    return msgQueue.pending[msgQueue.head] > 0 ? field(msgQueue.head, kTarget) : "";
  }
};

struct PrivmsgCase {
  const char* name;
  int from;
  const char* line;
  Lines alice, bob, carol, daemon;
};

class PrivmsgTargets : public MessagesTest, public ::testing::WithParamInterface<PrivmsgCase> {};

// Each daemon line in a case leaves one request waiting, so waiting() must equal their count.
TEST_P(PrivmsgTargets, ServesLocalTargetsAndAsksTheDaemonForTheFirstRemoteOne) {
  const PrivmsgCase& c = GetParam();
  say(c.from, c.line);
  EXPECT_EQ(linesTo(1), c.alice);
  EXPECT_EQ(linesTo(2), c.bob);
  EXPECT_EQ(linesTo(3), c.carol);
  EXPECT_EQ(linesTo(0), c.daemon);
  EXPECT_EQ(waiting(), static_cast<int>(c.daemon.size()));
}

// The list stops at its first channel or remote nick, so carol after dave and bob after #chat get
// nothing. Room members other than the sender get a channel line, and the daemon is asked with
// this node's number 1 as origin; the channel name is cut to eleven characters for that request.
// Empty list items are skipped, a sender may message itself, and text is checked for 412 before
// the list is read.
INSTANTIATE_TEST_SUITE_P(
    Lists, PrivmsgTargets,
    ::testing::Values(
        PrivmsgCase{"TwoLocalNicks",
                    1,
                    "PRIVMSG bob,carol :hi",
                    {},
                    {":alice PRIVMSG bob :hi"},
                    {":alice PRIVMSG carol :hi"},
                    {}},
        PrivmsgCase{"RemoteNickStopsTheList",
                    1,
                    "PRIVMSG bob,dave,carol :hi",
                    {},
                    {":alice PRIVMSG bob :hi"},
                    {},
                    {"NEXTHOP dave"}},
        PrivmsgCase{"RemoteNickFirst", 1, "PRIVMSG dave,bob :hi", {}, {}, {}, {"NEXTHOP dave"}},
        PrivmsgCase{"ChannelStopsTheList",
                    1,
                    "PRIVMSG #chat,bob :hi",
                    {},
                    {":alice PRIVMSG #chat :hi"},
                    {":alice PRIVMSG #chat :hi"},
                    {"NEXTHOPS 1 #chat"}},
        PrivmsgCase{"MemberIsNotSentItsOwnLine",
                    2,
                    "PRIVMSG #chat :hi",
                    {},
                    {},
                    {":bob PRIVMSG #chat :hi"},
                    {"NEXTHOPS 1 #chat"}},
        PrivmsgCase{
            "ChannelWithoutLocalRoom", 1, "PRIVMSG &far :hi", {}, {}, {}, {"NEXTHOPS 1 &far"}},
        PrivmsgCase{"LongChannelNameCutForTheDaemon",
                    1,
                    "PRIVMSG #abcdefghijklm :hi",
                    {},
                    {},
                    {},
                    {"NEXTHOPS 1 #abcdefghij"}},
        PrivmsgCase{"CommasOnly", 1, "PRIVMSG ,,, :hi", {}, {}, {}, {}},
        PrivmsgCase{
            "EmptyItemsSkipped", 1, "PRIVMSG ,bob,, :hi", {}, {":alice PRIVMSG bob :hi"}, {}, {}},
        PrivmsgCase{"OwnNick", 1, "PRIVMSG alice :me", {":alice PRIVMSG alice :me"}, {}, {}, {}},
        PrivmsgCase{
            "DaemonLinkNickIsNoRecipient", 1, "PRIVMSG !@$ :hi", {}, {}, {}, {"NEXTHOP !@$"}},
        PrivmsgCase{"ColonsAndBlankRuns",
                    1,
                    "PRIVMSG bob :a:b  c",
                    {},
                    {":alice PRIVMSG bob :a b c"},
                    {},
                    {}},
        PrivmsgCase{"TextWithoutColon",
                    1,
                    "PRIVMSG bob   hello    big world",
                    {},
                    {":alice PRIVMSG bob :hello big world"},
                    {},
                    {}},
        PrivmsgCase{"LaterColonsStay",
                    1,
                    "PRIVMSG bob ::x :y a:b",
                    {},
                    {":alice PRIVMSG bob :x :y a:b"},
                    {},
                    {}},
        PrivmsgCase{
            "NoRecipient", 1, "PRIVMSG", {":srv 411 :No recipient given (PRIVMSG)"}, {}, {}, {}},
        PrivmsgCase{"NoText", 1, "PRIVMSG bob", {":srv 412 :No text to send"}, {}, {}, {}},
        PrivmsgCase{"OnlyColonsAndBlanks",
                    1,
                    "PRIVMSG bob : ::  :",
                    {":srv 412 :No text to send"},
                    {},
                    {},
                    {}},
        PrivmsgCase{"TextCheckedBeforeTheList",
                    1,
                    "PRIVMSG ,,,",
                    {":srv 412 :No text to send"},
                    {},
                    {},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two requests fill slots 0 and 1, so tail is 2 while head stays at 0 until an answer comes; the
// sender's node is recorded as origin "1".
TEST_F(MessagesTest, RequestRecordsClientTextSenderAndThisNode) {
  say(1, "PRIVMSG #chat :hello  there");
  say(2, "PRIVMSG dave :x");
  EXPECT_THAT(linesTo(0), ElementsAre("NEXTHOPS 1 #chat", "NEXTHOP dave"));
  EXPECT_EQ(msgQueue.client[0], 1);
  EXPECT_EQ(field(0, kTarget), "#chat");
  EXPECT_EQ(field(0, kText), "hello there");
  EXPECT_EQ(field(0, kSender), "alice");
  EXPECT_EQ(field(0, kOrigin), "1");
  EXPECT_EQ(msgQueue.client[1], 2);
  EXPECT_EQ(field(1, kTarget), "dave");
  EXPECT_EQ(msgQueue.tail, 2);
  EXPECT_EQ(msgQueue.head, 0);
}

// Each NONE answers the oldest waiting request, so dave's 401 goes to alice and &far's goes to
// bob.
TEST_F(MessagesTest, NoneGivesTheRequesterNoSuchNickWithTheTarget) {
  say(1, "PRIVMSG dave :hi");
  say(2, "PRIVMSG &far :hi");
  say(0, "NONE");
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("dave")));
  EXPECT_THAT(linesTo(2), ElementsAre(noSuchNick("&far")));
  EXPECT_EQ(waiting(), 0);
}

// For a nick, OK's first number is the next hop. Node 3 gets a FORWARD with this node as origin
// and the text's blanks collapsed, and the link closes after it.
TEST_F(MessagesTest, NickAnswerForwardsToTheNextHop) {
  harness::LineServer nodeThree(node(3).host, node(3).irc_port);
  ASSERT_TRUE(nodeThree.listening());
  say(1, "PRIVMSG dave :hi  there");
  say(0, "OK 3 2");
  auto link = nodeThree.accept();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->readLine(), "FORWARD 1 :alice PRIVMSG dave hi there");
  EXPECT_TRUE(link->waitClosed());
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_EQ(waiting(), 0);
}

// For a channel, every number after OK names a node to forward to. Nodes 4 and 2 each get the
// line, and node 3, not named, is not dialled within 300 ms.
TEST_F(MessagesTest, ChannelAnswerForwardsToEveryNodeNamed) {
  harness::LineServer nodeTwo(node(2).host, node(2).irc_port);
  harness::LineServer nodeThree(node(3).host, node(3).irc_port);
  harness::LineServer nodeFour(node(4).host, node(4).irc_port);
  say(1, "PRIVMSG #chat :hi");
  say(0, "OK 4 2");
  for (auto* server : {&nodeTwo, &nodeFour}) {
    auto link = server->accept();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->readLine(), "FORWARD 1 :alice PRIVMSG #chat hi");
  }
  EXPECT_FALSE(nodeThree.accept(300ms));
  EXPECT_EQ(waiting(), 0);
}

struct BareOkCase {
  const char* target;
  const char* ack;
};

class BareOk : public MessagesTest, public ::testing::WithParamInterface<BareOkCase> {};

// An OK with no numbers, with or without blanks around it, is passed over twice and leaves the
// request at head; the later NONE then answers it.
TEST_P(BareOk, IsPassedOverAndTheNextAnswerServesTheRequest) {
  say(1, std::string("PRIVMSG ") + GetParam().target + " :hi");
  say(0, GetParam().ack);
  say(0, GetParam().ack);
  EXPECT_EQ(currentTarget(), GetParam().target);
  EXPECT_THAT(linesTo(1), IsEmpty());
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick(GetParam().target)));
  EXPECT_EQ(waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(Acks, BareOk,
                         ::testing::Values(BareOkCase{"dave", "OK"}, BareOkCase{"#chat", "OK"},
                                           BareOkCase{"dave", "OK   "},
                                           BareOkCase{"&far", "  OK"}));

// zed's registration sends ADDUSER ahead of the request's NEXTHOPS, so the first OK is passed over
// and the NONE reaches the request.
TEST_F(MessagesTest, RegistrationAckInTheSameReadIsPassedOver) {
  attach(4);
  say(4, "NICK zed");
  say(4, "USER z h s :Zed");
  say(4, "PRIVMSG &far :hi");
  EXPECT_THAT(linesTo(0), ElementsAre("ADDUSER zed", "NEXTHOPS 1 &far"));
  linesTo(4);
  say(0, "OK");
  say(0, "NONE");
  EXPECT_THAT(linesTo(4), ElementsAre(noSuchNick("&far")));
}

// With nothing waiting, NONE, OK with or without numbers and an unknown line dial no node, reply
// to no client and leave head at 0; a request made afterwards is answered as usual.
TEST_F(MessagesTest, AnswerWithNothingWaitingChangesNothing) {
  harness::LineServer nodeThree(node(3).host, node(3).irc_port);
  for (const char* answer : {"NONE", "OK 3 2", "OK", "JUNK"}) say(0, answer);
  EXPECT_FALSE(nodeThree.accept(300ms));
  for (int i = 1; i < connectionCount(); ++i) EXPECT_THAT(linesTo(i), IsEmpty()) << i;
  EXPECT_EQ(msgQueue.head, 0);
  say(1, "PRIVMSG dave :hi");
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("dave")));
}

// An answer that is neither NONE nor OK retires dave's request without a reply, which leaves
// erin's at head.
TEST_F(MessagesTest, OtherLineRetiresTheRequestSilently) {
  say(1, "PRIVMSG dave :one");
  say(1, "PRIVMSG erin :two");
  say(0, "WHAT 1");
  EXPECT_EQ(currentTarget(), "erin");
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("erin")));
}

// The daemon gives next hop 0 for a nick whose node it cannot reach.
TEST_F(MessagesTest, NextHopZeroGivesNoSuchNickAndRetiresTheRequest) {
  say(1, "PRIVMSG dave :one");
  say(1, "PRIVMSG erin :two");
  say(0, "OK 0 0");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("dave")));
  EXPECT_EQ(currentTarget(), "erin");
}

// The failed connect to node 3 is reported on standard error. Nodes 2 and 4 still receive the
// line, and the channel request is retired so that dave's comes next.
TEST_F(MessagesTest, FailedForwardRetiresTheRequestAndTheOtherNodesStillGetIt) {
  harness::LineServer nodeTwo(node(2).host, node(2).irc_port);
  harness::LineServer nodeFour(node(4).host, node(4).irc_port);
  say(1, "PRIVMSG #chat :hi");
  say(1, "PRIVMSG dave :next");
  ::testing::internal::CaptureStderr();
  say(0, "OK 2 3 4");  // nothing listens on node 3
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("node 3"));
  for (auto* server : {&nodeTwo, &nodeFour}) {
    auto link = server->accept();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->readLine(), "FORWARD 1 :alice PRIVMSG #chat hi");
  }
  EXPECT_EQ(currentTarget(), "dave");
}

// Node 9 is no neighbour, so the forward fails with a standard-error line and erin's request moves
// to head.
TEST_F(MessagesTest, FailedNickForwardRetiresTheRequestAndIsReported) {
  say(1, "PRIVMSG dave :one");
  say(1, "PRIVMSG erin :two");
  ::testing::internal::CaptureStderr();
  say(0, "OK 9 1");  // no neighbour 9
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("node 9"));
  EXPECT_EQ(currentTarget(), "erin");
}

// 512 requests, each answered before the next, bring tail and head round to slot 0, and request
// 513 uses slot 0 again.
TEST_F(MessagesTest, RingWrapsAfter512AnsweredRequests) {
  for (int i = 0; i < kQueueSlots; ++i) {
    say(1, "PRIVMSG n" + std::to_string(i) + " :x");
    ASSERT_THAT(linesTo(0), ElementsAre("NEXTHOP n" + std::to_string(i)));
    say(0, "NONE");
    ASSERT_THAT(linesTo(1), ElementsAre(noSuchNick("n" + std::to_string(i))));
  }
  EXPECT_EQ(msgQueue.tail, 0);
  EXPECT_EQ(msgQueue.head, 0);
  say(1, "PRIVMSG last :x");
  EXPECT_EQ(field(0, kTarget), "last");
  EXPECT_THAT(linesTo(0), ElementsAre("NEXTHOP last"));
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("last")));
}

// Overwriting the oldest waiting request would pair every later answer with the wrong one.
TEST_F(MessagesTest, FullQueueRefusesTheNewRequestAndKeepsTheWaitingOnes) {
  // The warm-up request leaves head and tail at 1, so the 512 requests that fill the ring wrap
  // past its end.
  say(1, "PRIVMSG warm :x");
  say(0, "NONE");  // the ring does not start at slot 0
  linesTo(1);
  linesTo(0);
  std::size_t asked = 0;
  for (int i = 0; i < kQueueSlots; ++i) {
    say(1, "PRIVMSG n" + std::to_string(i) + " :x");
    asked += linesTo(0).size();
  }
  EXPECT_EQ(asked, static_cast<std::size_t>(kQueueSlots));
  EXPECT_EQ(waiting(), kQueueSlots);

  // With every slot waiting, bob's nick and channel requests get an immediate 401 and no daemon
  // line, though carol still gets the channel line locally.
  say(2, "PRIVMSG extra :x");
  say(2, "PRIVMSG #chat :x");
  EXPECT_THAT(linesTo(2), ElementsAre(noSuchNick("extra"), noSuchNick("#chat")));
  EXPECT_THAT(linesTo(3), ElementsAre(":bob PRIVMSG #chat :x"));
  EXPECT_THAT(linesTo(0), IsEmpty());
  EXPECT_FALSE(queueRequest(2, "extra", "x", "bob", "1"));

  // The 512 waiting requests are answered in the order they were asked, none displaced by the
  // refused ones.
  for (int i = 0; i < kQueueSlots; ++i) {
    say(0, "NONE");
    ASSERT_THAT(linesTo(1), ElementsAre(noSuchNick("n" + std::to_string(i))));
  }
  EXPECT_EQ(waiting(), 0);
}

struct LeaverCase {
  const char* name;
  bool entryTakenAgain;
};

class RequesterLeft : public MessagesTest, public ::testing::WithParamInterface<LeaverCase> {};

// The entry of a client that left may hold a stranger by the time the answer comes.
TEST_P(RequesterLeft, NoSuchNickIsDropped) {
  // Serial 7 marks the requester; eve on entry 2 gets serial 8, so the NONE for the old request
  // does not match her.
  connections[2].serial = 7;
  say(2, "PRIVMSG dave :secret");
  resetConnection(2);
  linesTo(0);
  if (GetParam().entryTakenAgain) {
    registerClient(2, "eve");
    connections[2].serial = 8;
  }
  say(0, "NONE");
  if (GetParam().entryTakenAgain) {
    EXPECT_THAT(linesTo(2), IsEmpty());
  }
  // The dropped answer still retires the request, and a new request from the entry's current
  // client is answered as usual.
  EXPECT_EQ(waiting(), 0);
  say(2, "PRIVMSG dave :x");
  say(0, "NONE");
  if (GetParam().entryTakenAgain) {
    EXPECT_THAT(linesTo(2), ElementsAre(noSuchNick("dave")));
  }
}

INSTANTIATE_TEST_SUITE_P(Leavers, RequesterLeft,
                         ::testing::Values(LeaverCase{"EntryFree", false},
                                           LeaverCase{"EntryTakenAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// failWaitingRequests sends a 401 for each waiting request whose entry still holds the client that
// asked. alice gets two, eve gets none for bob's request, and the queue is left empty, so a later
// NONE answers nothing.
TEST_F(MessagesTest, FailWaitingRequestsAnswersTheClientsStillThereAndEmptiesTheQueue) {
  connections[2].serial = 7;
  say(1, "PRIVMSG dave :one");
  say(2, "PRIVMSG erin :two");
  say(1, "PRIVMSG #chat :three");
  resetConnection(2);
  registerClient(2, "eve");
  connections[2].serial = 8;
  for (int i = 1; i < connectionCount(); ++i) linesTo(i);

  failWaitingRequests();

  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("dave"), noSuchNick("#chat")));
  EXPECT_THAT(linesTo(2), IsEmpty());
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(msgQueue.head, msgQueue.tail);
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), IsEmpty());
  say(1, "PRIVMSG frank :x");
  say(0, "NONE");
  EXPECT_THAT(linesTo(1), ElementsAre(noSuchNick("frank")));
}

TEST_F(MessagesTest, FailWaitingRequestsEmptiesAFullQueue) {
  // Entry 4 is free: the 401s have nobody to go to.
  for (int i = 0; i < kQueueSlots; ++i) ASSERT_TRUE(queueRequest(4, "n", "x", "gone", "1"));
  // A full queue refuses a request; after failWaitingRequests it accepts one again.
  EXPECT_FALSE(queueRequest(1, "n", "x", "alice", "1"));
  failWaitingRequests();
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(queueRequest(1, "n", "x", "alice", "1"));
}

}  // namespace
