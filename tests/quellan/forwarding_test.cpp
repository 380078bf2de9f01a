/*
 * Tests the path between nodes. A FORWARD line from a configured node's address is delivered to
 * local room members or a local nick. When the target lies elsewhere, it is queued as a request
 * and the daemon is asked with NEXTHOP or NEXTHOPS. forwardMessage, the sending side, is checked
 * against harness::LineServer listeners at neighbour addresses: for the line it writes, the
 * address it writes from, its failures, and how long an unanswered connect can hold it.
 */
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "network_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using namespace std::chrono_literals;

// bob (2) and carol (3) in #chat; entry 4 is where forwards arrive.
class ForwardingTest : public NetworkFixture {
 protected:
  // Every entry, the daemon's included, is drained so that each test sees only what its FORWARD
  // line causes.
  void SetUp() override {
    NetworkFixture::SetUp();
    registerClient(2, "bob");
    registerClient(3, "carol");
    say(2, "JOIN #chat");
    say(3, "JOIN #chat");
    for (int i = 0; i < connectionCount(); ++i) linesTo(i);
  }
};

struct ReceiveCase {
  const char* name;
  const char* line;
  Lines bob, carol, daemon;
};

class ForwardReceived : public ForwardingTest, public ::testing::WithParamInterface<ReceiveCase> {};

// Entry 4 connects from node 2's address. In every case the forwarding connection itself gets no
// reply, and each daemon line matches one request left waiting.
TEST_P(ForwardReceived, DeliversLocallyAndAsksTheDaemonWithTheOriginAsReceived) {
  const ReceiveCase& c = GetParam();
  attachFromNode(4, 2);
  say(4, c.line);
  EXPECT_EQ(linesTo(2), c.bob);
  EXPECT_EQ(linesTo(3), c.carol);
  EXPECT_EQ(linesTo(0), c.daemon);
  EXPECT_THAT(linesTo(4), IsEmpty());
  EXPECT_EQ(waiting(), static_cast<int>(c.daemon.size()));
}

// Runs of blanks in the text collapse to one, and the delivered line gains a colon before the
// text. A channel request carries the origin word as given, even "007x", while a remote-nick
// request carries only the nick. Sender and target are cut to nine characters, and the keyword
// after the sender is not checked. A line missing its sender, target or text does nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ForwardReceived,
    ::testing::Values(
        ReceiveCase{"ChannelWithRoom",
                    "FORWARD 7 :alice PRIVMSG #chat hello   world",
                    {":alice PRIVMSG #chat :hello world"},
                    {":alice PRIVMSG #chat :hello world"},
                    {"NEXTHOPS 7 #chat"}},
        ReceiveCase{
            "ChannelWithoutRoom", "FORWARD 7 :alice PRIVMSG &far hi", {}, {}, {"NEXTHOPS 7 &far"}},
        ReceiveCase{"OriginNotReadAsNumber",
                    "FORWARD 007x :alice PRIVMSG &far hi",
                    {},
                    {},
                    {"NEXTHOPS 007x &far"}},
        ReceiveCase{"LocalNick",
                    "FORWARD 7 :alice PRIVMSG bob hi :there",
                    {":alice PRIVMSG bob :hi :there"},
                    {},
                    {}},
        ReceiveCase{"RemoteNick", "FORWARD 7 :alice PRIVMSG dave hi", {}, {}, {"NEXTHOP dave"}},
        ReceiveCase{"TargetCutToNine",
                    "FORWARD 7 :alice PRIVMSG bobbybobbyX hi",
                    {},
                    {},
                    {"NEXTHOP bobbybobb"}},
        ReceiveCase{"SenderCutToNine",
                    "FORWARD 7 :abcdefghijkl PRIVMSG bob hi",
                    {":abcdefghi PRIVMSG bob :hi"},
                    {},
                    {}},
        ReceiveCase{"ThirdWordNotChecked",
                    "FORWARD 7 :alice NOTICE carol hi",
                    {},
                    {":alice PRIVMSG carol :hi"},
                    {}},
        ReceiveCase{"NoText", "FORWARD 7 :alice PRIVMSG bob", {}, {}, {}},
        ReceiveCase{"NoTextButBlanks", "FORWARD 7 :alice PRIVMSG bob    ", {}, {}, {}},
        ReceiveCase{"NoTarget", "FORWARD 7 :alice PRIVMSG", {}, {}, {}},
        ReceiveCase{"NoKeyword", "FORWARD 7 :alice", {}, {}, {}},
        ReceiveCase{"NoSender", "FORWARD 7", {}, {}, {}},
        ReceiveCase{"NoWords", "FORWARD", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The request takes the next queue slot, 0 here. It stores the forwarding entry, the target, the
// text with blanks collapsed, the sender without its colon, and the origin as text.
TEST_F(ForwardingTest, RequestRecordsTheForwardsConnectionAndOrigin) {
  attachFromNode(4, 3);
  say(4, "FORWARD 12 :alice PRIVMSG #chat hi  there");
  EXPECT_EQ(msgQueue.client[0], 4);
  EXPECT_EQ(field(0, kTarget), "#chat");
  EXPECT_EQ(field(0, kText), "hi there");
  EXPECT_EQ(field(0, kSender), "alice");
  EXPECT_EQ(field(0, kOrigin), "12");
}

struct AddressCase {
  const char* name;
  int fromNode;  // 0: an address of no configured node
  bool honoured;
};

class ForwardAddress : public ForwardingTest, public ::testing::WithParamInterface<AddressCase> {};

// Node 1, this node's own address, is honoured like neighbours 2 and 4; an address of no
// configured node gets neither delivery nor a reply.
TEST_P(ForwardAddress, IsHonouredOnlyFromAConfiguredNode) {
  if (GetParam().fromNode == 0) {
    attach(4, "127.3.4.5");
  } else {
    attachFromNode(4, static_cast<uint32_t>(GetParam().fromNode));
  }
  say(4, "FORWARD 7 :alice PRIVMSG bob hi");
  const Lines expected = GetParam().honoured ? Lines{":alice PRIVMSG bob :hi"} : Lines{};
  EXPECT_EQ(linesTo(2), expected);
  EXPECT_THAT(linesTo(4), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, ForwardAddress,
                         ::testing::Values(AddressCase{"Neighbour", 2, true},
                                           AddressCase{"OtherNeighbour", 4, true},
                                           AddressCase{"ThisNode", 1, true},
                                           AddressCase{"Stranger", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stranger's FORWARD is ignored even after it registers: bob gets nothing and the daemon is not
// asked about #chat.
TEST_F(ForwardingTest, RegisteredStrangerIsIgnoredToo) {
  registerClient(1, "mallory");
  say(1, "FORWARD 7 :alice PRIVMSG bob hi");
  say(1, "FORWARD 7 :alice PRIVMSG #chat hi");
  EXPECT_THAT(linesTo(2), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty());
  EXPECT_THAT(linesTo(1), IsEmpty());
}

// dan joins #chat over the same entry the FORWARD arrives on, and is left out of the delivery
// while bob and carol receive it.
TEST_F(ForwardingTest, RoomMemberOnTheForwardsConnectionIsSkipped) {
  attach(1, node(kSelf).host);
  say(1, "NICK dan");
  say(1, "USER d h s :Dan");
  say(1, "JOIN #chat");
  for (int i = 0; i < connectionCount(); ++i) linesTo(i);
  say(1, "FORWARD 7 :alice PRIVMSG #chat hi");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(2), ElementsAre(":alice PRIVMSG #chat :hi"));
  EXPECT_THAT(linesTo(3), ElementsAre(":alice PRIVMSG #chat :hi"));
}

// Returns the dotted address of fd's far end, used to see which local address a forward was sent
// from.
std::string peerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return text;
}

// The text goes out unchanged, double blank and colon kept, after "FORWARD 5 :alice PRIVMSG #chat
// ", and the sender closes after that one line.
TEST_F(ForwardingTest, SendsOneLineFromThisNodesAddressAndCloses) {
  harness::LineServer nodeTwo(node(2).host, node(2).irc_port);
  ASSERT_TRUE(nodeTwo.listening());
  EXPECT_TRUE(forwardMessage(2, 5, "alice", "#chat", "hi  there :x"));
  auto link = nodeTwo.accept();
  ASSERT_TRUE(link);
  // The receiver honours FORWARD only from a configured node's address.
  EXPECT_EQ(peerAddress(link->fd()), node(kSelf).host);
  EXPECT_EQ(link->readLine(), "FORWARD 5 :alice PRIVMSG #chat hi  there :x");
  EXPECT_TRUE(link->waitClosed());
}

// The whole line is cut to 509 characters, so the text keeps 509 minus the 29-character prefix,
// which is 480 x's.
TEST_F(ForwardingTest, LongTextIsCutSoThatTheLineStillEnds) {
  harness::LineServer nodeTwo(node(2).host, node(2).irc_port);
  const std::string prefix = "FORWARD 5 :alice PRIVMSG bob ";
  EXPECT_TRUE(forwardMessage(2, 5, "alice", "bob", std::string(600, 'x')));
  auto link = nodeTwo.accept();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->readLine(), prefix + std::string(509 - prefix.size(), 'x'));
}

struct FailedCase {
  const char* name;
  unsigned long nodeID;
};

class ForwardFails : public ForwardingTest, public ::testing::WithParamInterface<FailedCase> {};

// Node 9 is not configured, node 1 is this node rather than a neighbour, and nothing listens on
// node 3. Each case gives false and exactly one standard-error line naming the node.
TEST_P(ForwardFails, ReturnsFalseWithOneLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(forwardMessage(GetParam().nodeID, 1, "alice", "bob", "hi"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("node " + std::to_string(GetParam().nodeID)));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, ForwardFails,
                         ::testing::Values(FailedCase{"UnknownNode", 9},
                                           FailedCase{"ThisNodeIsNoNeighbour", 1},
                                           FailedCase{"NothingListening", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener whose accept queue is full drops new connection requests: the connect would wait
// for the kernel's SYN retries, minutes, if nothing bounded it.
TEST_F(ForwardingTest, NextHopThatDoesNotAcceptCostsAtMostAShortWait) {
  // Backlog 0 plus three non-blocking connects fill the listener's queue, so the connection
  // request from forwardMessage goes unanswered.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(node(3).irc_port);
  inet_pton(AF_INET, node(3).host.c_str(), &address.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }

  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const bool sent = forwardMessage(3, 1, "alice", "bob", "hi");
  const auto spent = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStderr();
  for (const int fd : queued) close(fd);
  close(listener);
  EXPECT_FALSE(sent);
  // Three seconds is the most the unanswered connect may cost.
  EXPECT_LT(spent, 3s);
}

}  // namespace
