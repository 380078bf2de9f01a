// Real tovrin processes on loopback, watched by fake neighbours bound to the addresses and
// routing ports that the daemon's configuration gives them, and by its verbose dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// Advertise only every 60 seconds, declare a neighbour dead only after 120 and resend every
// second, with the verbose level 1 dumps that waitForOut watches; whatever a test sees was set off
// by the test itself or by start-up.
const std::vector<std::string> kQuiet{"-a", "60", "-n", "120", "-r", "1", "-v", "1"};
// Advertise every second and time neighbours out after 3 seconds, so that deaths, dead notices and
// path tables all show up within a few seconds.
const std::vector<std::string> kFast{"-a", "1", "-n", "3", "-r", "1", "-v", "1"};

// A fake neighbour daemon: a UDP socket on the address and routing port of node `id`.
class FakeNeighbour {
 public:
  // Binds to the host and routing port that the configuration gives node `id`, so datagrams the
  // daemon sends to that neighbour land here, and what this socket sends comes from that
  // neighbour's address.
  FakeNeighbour(TestNetwork& net, uint32_t id)
      : net_(net), id_(id), peer_(net.node(id).host, net.node(id).routing_port) {}
  // False when the address could not be bound; tests check it before starting a daemon that would
  // send to it.
  bool bound() const { return peer_.bound(); }
  void send(uint32_t to, const Datagram& d) { sendBytes(to, d.encode()); }
  // For bytes that encode() does not produce, such as padded or cut datagrams; they still go to
  // node `to`'s routing port from this neighbour's socket.
  void sendBytes(uint32_t to, const std::vector<uint8_t>& bytes) {
    peer_.sendTo(net_.node(to).host, net_.node(to).routing_port, bytes);
  }
  // The next datagram that `match` accepts.
  std::optional<Datagram> next(const std::function<bool(const Datagram&)>& match,
                               Millis timeout = 4000ms) {
    // Every received datagram is decoded before `match` sees it, so the predicate can check its
    // kind, node and number; the wait gives up after `timeout`.
    auto got = peer_.receiveMatching(
        [&](const std::vector<uint8_t>& b) { return match(Datagram::decode(b)); }, timeout);
    if (!got) return std::nullopt;
    // Kept so that a test can compare the exact bytes on the wire, not just the decoded fields.
    lastBytes_ = *got;
    return Datagram::decode(*got);
  }
  const std::vector<uint8_t>& lastBytes() const { return lastBytes_; }

 private:
  TestNetwork& net_;
  uint32_t id_;
  UdpPeer peer_;
  std::vector<uint8_t> lastBytes_;
};

// Predicates for next(), capturing by value so they can be passed as temporaries; each checks the
// datagram's kind and nodeID, and this one the sequence number as well.
auto advertisementOf(uint32_t node, uint32_t seq) {
  return
      [=](const Datagram& d) { return d.isAdvertisement() && d.nodeID == node && d.seqnum == seq; };
}
auto anyAdvertisementOf(uint32_t node) {
  return [=](const Datagram& d) { return d.isAdvertisement() && d.nodeID == node; };
}
// In an ACK, nodeID is the node that acknowledges: ackFrom(1, 7) is node 1 acknowledging number 7.
auto ackFrom(uint32_t node, uint32_t seq) {
  return [=](const Datagram& d) { return d.isAck() && d.nodeID == node && d.seqnum == seq; };
}
// In a dead notice, nodeID is the node reported dead.
auto noticeAbout(uint32_t node) {
  return [=](const Datagram& d) { return d.isDeadNotice() && d.nodeID == node; };
}

// Builds an advertisement with no channels; only the fields given here are set.
Datagram advertisement(uint32_t node, uint32_t seq, std::vector<uint32_t> links,
                       std::vector<std::string> users = {}) {
  Datagram d;
  d.nodeID = node;
  d.seqnum = seq;
  d.links = std::move(links);
  d.users = std::move(users);
  return d;
}

struct RefusedStart {
  const char* name;
  std::vector<std::string> args;  // after the program name; "CONFIG" stands for a valid file
  const char* message;
};
// Lets gtest print a failing case by its name instead of by the bytes of the struct.
void PrintTo(const RefusedStart& c, std::ostream* os) {
  *os << c.name;
}

class TovrinRefusesToStart : public ::testing::TestWithParam<RefusedStart> {};

// Each case writes its own valid configuration, so only the argument under test can cause the
// refusal; the message only has to appear somewhere in standard error.
TEST_P(TovrinRefusesToStart, WithStatus255) {
  TestNetwork net({1, 2});
  const std::string config = net.writeConfig(1, {2});
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(a == "CONFIG" ? config : a);
  Process p(TOVRIN_BIN, args);
  EXPECT_EQ(p.waitExit(), 255);
  EXPECT_NE(p.err().find(GetParam().message), std::string::npos) << p.err();
}

// The last argument names each instance after its case, as in
// CommandLines/TovrinRefusesToStart.WithStatus255/ZeroCycle; ZeroCycleAsTyped also shows that the
// message repeats the argument as it was typed, and that options are accepted in any order.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, TovrinRefusesToStart,
    ::testing::Values(RefusedStart{"NoConfigFile", {"-i", "1"}, "you must specify a config_file\n"},
                      RefusedStart{"ZeroCycle",
                                   {"-i", "1", "-c", "CONFIG", "-a", "0"},
                                   "invalid advertisement_cycle_time = 0\n"},
                      RefusedStart{"ZeroCycleAsTyped",
                                   {"-a", "0x0", "-i", "1", "-c", "CONFIG"},
                                   "invalid advertisement_cycle_time = 0x0\n"}),
    [](const auto& info) { return info.param.name; });

// A fresh network for each level; the whole standard output is compared, so any further output at
// -v 1 fails the test as well.
TEST(TovrinStartUp, ListeningLinesOnlyWhenVerboseIsOne) {
  for (const char* verbose : {"1", "2"}) {
    TestNetwork net({1});
    auto node = startTovrin(net, 1, {}, {"-a", "60", "-v", verbose});
    const std::string expected = "TCP Listening on: " + std::to_string(net.node(1).local_port) +
                                 "\nUDP Listening on: " + std::to_string(net.node(1).routing_port) +
                                 "\n";
    ASSERT_TRUE(node->running());
    // verbose is a const char*, so it is turned into a std::string to compare text instead of
    // pointers.
    EXPECT_EQ(node->out(), verbose == std::string("1") ? expected : "") << "-v " << verbose;
  }
}

TEST(TovrinStartUp, LaterLineOfItsOwnIDIsTheNodeAndTheEarlierIsNoNeighbour) {
  TestNetwork net({1, 2, 9});
  // Node 1's ID stands first with 9's address and ports, then with its own.
  std::string first = net.configLine(9);
  // Swaps the first character of 9's line for "1"; this works only because 9 is a single digit.
  first.replace(0, 1, "1");
  const std::string config = net.writeFile(
      "twice.conf", first + "\n" + net.configLine(2) + "\n" + net.configLine(1) + "\n");
  FakeNeighbour two(net, 2), nine(net, 9);
  Process node(TOVRIN_BIN, {"-i", "1", "-c", config, "-a", "60"});
  // The first advertisement lists 2 as its only link, so the earlier line of ID 1 was not taken as
  // a neighbour.
  auto firstAd = two.next(anyAdvertisementOf(1));
  ASSERT_TRUE(firstAd);
  EXPECT_EQ(firstAd->links, std::vector<uint32_t>{2});
  LineClient control;
  // Connecting to node 1's own local port shows that the daemon listens at the address from the
  // later line.
  EXPECT_TRUE(control.connect(net.node(1).host, net.node(1).local_port));
  EXPECT_FALSE(nine.next(anyAdvertisementOf(1), 1500ms));
}

// Two neighbours, so that an ACK from one can be seen to stop resends to that one alone.
TEST(TovrinFlooding, FirstAdvertisementIsResentUntilAcknowledgedAndNotAfter) {
  TestNetwork net({1, 2, 3});
  FakeNeighbour two(net, 2), three(net, 3);
  ASSERT_TRUE(two.bound() && three.bound());
  auto node = startTovrin(net, 1, {2, 3}, kQuiet);

  auto first = two.next(anyAdvertisementOf(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seqnum, 1u);
  EXPECT_EQ(first->links, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(first->ttl, 120);
  // With resends every second, a second copy of number 1 arrives well within the default
  // four-second wait.
  ASSERT_TRUE(two.next(advertisementOf(1, 1))) << "resent while unacknowledged";
  two.sendBytes(1, ackBytes(2, 1));
  // Waiting for the log makes sure the ACK was handled before the silence is measured.
  ASSERT_TRUE(node->waitForOut("ACK from Node 2: \n"));
  // 3.5 seconds cover three resend intervals.
  EXPECT_FALSE(two.next(anyAdvertisementOf(1), 3500ms)) << "nothing resent after the ACK";
  // The ACK of 2 took only 2's copy: 3 still gets resends.
  ASSERT_TRUE(three.next(advertisementOf(1, 1)));
}

TEST(TovrinFlooding, AcceptsPassesOnToOtherNeighboursDropsDuplicatesAndAcknowledges) {
  TestNetwork net({1, 2, 3, 4, 5});
  FakeNeighbour two(net, 2), three(net, 3), four(net, 4);
  auto node = startTovrin(net, 1, {2, 3, 4}, kQuiet);

  // An advertisement of 3 that comes through 2 goes to 4 only, byte for byte.
  Datagram ofThree = advertisement(3, 7, {1, 5}, {"carol"});
  ofThree.ttl = 200;
  two.send(1, ofThree);
  // The ACK goes back to the neighbour that sent the advertisement, carrying the originator's
  // number 7 and node 1 as the acknowledger.
  ASSERT_TRUE(two.next(ackFrom(1, 7)));
  ASSERT_TRUE(four.next(advertisementOf(3, 7)));
  // Passed on unchanged: the bytes that 4 receives equal the encoding that 2 sent.
  EXPECT_EQ(four.lastBytes(), ofThree.encode());
  ASSERT_TRUE(node->waitForOut("LSA from Neighbor 2: \n"));
  EXPECT_NE(node->out().find("TTL: 65480\n"), std::string::npos);

  // The same number again, from 4: dropped, acknowledged, not passed on.
  four.send(1, ofThree);
  ASSERT_TRUE(four.next(ackFrom(1, 7)));
  ASSERT_TRUE(node->waitForOut("Dropped old or already received LSA from 4\n"));

  // A newer one supersedes it and travels on.
  two.send(1, advertisement(3, 8, {1, 5}));
  ASSERT_TRUE(two.next(ackFrom(1, 8)));
  ASSERT_TRUE(four.next(advertisementOf(3, 8)));
  // The verbose dump of the stored advertisement shows the newer number.
  ASSERT_TRUE(node->waitForOut("Sequence Number: 8\n"));

  // Neither the sender nor the originator ever got a copy of 3's advertisements.
  EXPECT_FALSE(two.next(anyAdvertisementOf(3), 1500ms));
  EXPECT_FALSE(three.next(anyAdvertisementOf(3), 100ms));
}

// 9 is in the network but not among node 1's neighbours.
TEST(TovrinFlooding, DatagramFromANonNeighbourGetsNoAnswer) {
  TestNetwork net({1, 2, 9});
  FakeNeighbour two(net, 2), stranger(net, 9);
  auto node = startTovrin(net, 1, {2}, kQuiet);
  stranger.send(1, advertisement(9, 1, {1}));
  two.send(1, advertisement(2, 1, {1}));
  // 2's advertisement was sent after 9's, so once 2's ACK is back, 9's datagram has already been
  // handled.
  ASSERT_TRUE(two.next(ackFrom(1, 1)));
  EXPECT_FALSE(stranger.next([](const Datagram& d) { return d.isAck(); }, 1500ms));
  EXPECT_EQ(node->out().find("LSA from Neighbor 9"), std::string::npos);
}

TEST(TovrinFlooding, MalformedAdvertisementIsNotAcknowledged) {
  TestNetwork net({1, 2, 3});
  FakeNeighbour two(net, 2), three(net, 3);
  auto node = startTovrin(net, 1, {2, 3}, kQuiet);
  Datagram tooMany = advertisement(2, 1, {1});
  tooMany.users = std::vector<std::string>(41, "x");  // 41 names run past byte 512
  two.send(1, tooMany);
  two.send(1, advertisement(2, 2, {1}));
  // Datagrams are handled in order: an answer to the first would come before this one.
  auto answer = two.next([](const Datagram& d) { return d.isAck(); });
  ASSERT_TRUE(answer);
  // The only ACK is for number 2, so the oversized advertisement got none.
  EXPECT_EQ(answer->seqnum, 2u);
  auto passed = three.next(anyAdvertisementOf(2));
  ASSERT_TRUE(passed);
  // The first advertisement of 2 that 3 receives is number 2, so the malformed one was not passed
  // on either.
  EXPECT_EQ(passed->seqnum, 2u);
}

TEST(TovrinFlooding, LongDatagramIsReadAsItsFirst512BytesAndShortOneAsPaddedWithZeros) {
  TestNetwork net({1, 2, 3});
  FakeNeighbour two(net, 2), three(net, 3);
  auto node = startTovrin(net, 1, {2, 3}, kQuiet);
  std::vector<uint8_t> longer = advertisement(2, 4, {1}, {"lena"}).encode();
  // Pads to 700 bytes with 0xFF; only the first 512 bytes may count.
  longer.resize(700, 0xFF);
  two.sendBytes(1, longer);
  auto passed = three.next(advertisementOf(2, 4));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->users, std::vector<std::string>{"lena"});
  // The copy passed on is exactly 512 bytes long.
  EXPECT_EQ(three.lastBytes().size(), 512u);
  std::vector<uint8_t> shorter = advertisement(2, 5, {1}).encode();
  shorter.resize(28);  // header and one link
  two.sendBytes(1, shorter);
  ASSERT_TRUE(three.next(advertisementOf(2, 5)));
  // The copy passed on equals the full encoding, so the cut-off tail was read as zeros.
  EXPECT_EQ(three.lastBytes(), advertisement(2, 5, {1}).encode());
}

TEST(TovrinFailure, SilentNeighbourIsDeclaredDeadAndNoticesStopAfterAFewResends) {
  TestNetwork net({1, 2, 3});
  FakeNeighbour two(net, 2), three(net, 3);
  auto node = startTovrin(net, 1, {2, 3}, kFast);
  // One advertisement makes 2 a neighbour that has been heard from; after it, 2 stays silent.
  two.send(1, advertisement(2, 1, {1}));
  ASSERT_TRUE(two.next(ackFrom(1, 1)));
  // 2 says nothing more; 3 never acknowledges anything.
  ASSERT_TRUE(node->waitForOut("\nNeighbor Node 2 has died\n", 6000ms));
  EXPECT_TRUE(node->waitForOut("Sending message that 2 has died to 3"));
  int notices = 0;
  while (three.next(noticeAbout(2), 4500ms)) ++notices;
  // The first sending and three resends (neighbour time-out 3 over retransmission 1).
  EXPECT_EQ(notices, 4);
}

TEST(TovrinFailure, NoticeAboutANodeStopsOnceItIsBack) {
  TestNetwork net({1, 2, 3});
  FakeNeighbour two(net, 2), three(net, 3);
  // A time-out long enough that 2, silent again after its return, is not declared dead anew
  // while the test listens; the notices would be resent eight times.
  auto node = startTovrin(net, 1, {2, 3}, {"-a", "1", "-n", "8", "-r", "1"});
  two.send(1, advertisement(2, 1, {1}));
  ASSERT_TRUE(two.next(ackFrom(1, 1)));
  // The wait covers the eight-second time-out plus slack.
  ASSERT_TRUE(two.next(noticeAbout(2), 12000ms)) << "the dead node is told too";
  // A newer number from 2 marks it alive again.
  two.send(1, advertisement(2, 2, {1}));
  ASSERT_TRUE(two.next(ackFrom(1, 2)));
  EXPECT_FALSE(two.next(noticeAbout(2), 4500ms)) << "a late notice would remove it again";
}

TEST(TovrinFailure, NoticeFromANeighbourRemovesTheNodeAndTravelsOn) {
  TestNetwork net({1, 2, 3, 5});
  FakeNeighbour two(net, 2), three(net, 3);
  auto node = startTovrin(net, 1, {2, 3}, kQuiet);
  // 1 stores 5's advertisement and passes it to 3, so 5 is known before the notice arrives.
  two.send(1, advertisement(5, 1, {2}));
  ASSERT_TRUE(three.next(advertisementOf(5, 1)));
  two.sendBytes(1, deadNoticeBytes(5));
  ASSERT_TRUE(three.next(noticeAbout(5)));
  // The daemon logs the dead notice as an ACK with number 0 for node 5.
  ASSERT_TRUE(node->waitForOut(
      "\nWe have received an ACK with seqnum 0 for nodeID 5, removing this node from routing "
      "table\n"));
  EXPECT_FALSE(two.next([](const Datagram& d) { return d.isAck() && d.seqnum == 0; }, 1500ms))
      << "notices are not acknowledged";
}

TEST(TovrinRestart, NeighbourHandsBackTheStoredAdvertisementOfARestartedNode) {
  TestNetwork net({1, 2});
  FakeNeighbour one(net, 1);
  auto node = startTovrin(net, 2, {1}, kQuiet);
  one.send(2, advertisement(1, 50, {2}, {"ann"}));
  ASSERT_TRUE(one.next(ackFrom(2, 50)));
  // A lower number than the stored 50, as a restarted daemon would send.
  one.send(2, advertisement(1, 1, {2}));  // as after a restart
  auto back = one.next(anyAdvertisementOf(1));
  ASSERT_TRUE(back);
  // Node 2 answers with the stored advertisement, number and users included, not with an ACK of
  // number 1.
  EXPECT_EQ(back->seqnum, 50u);
  EXPECT_EQ(back->users, std::vector<std::string>{"ann"});
}

TEST(TovrinRestart, DaemonContinuesAboveItsOwnAdvertisementHandedBack) {
  TestNetwork net({1, 2});
  FakeNeighbour two(net, 2);
  auto node = startTovrin(net, 1, {2}, kQuiet);
  ASSERT_TRUE(two.next(advertisementOf(1, 1)));
  two.send(1, advertisement(1, 50, {2}));
  // After its own number 50 is handed back, the daemon's next advertisement is number 51.
  ASSERT_TRUE(two.next(advertisementOf(1, 51)));
}

TEST(TovrinRestart, RestartedDaemonsUsersAreKnownAgainWithinSeconds) {
  TestNetwork net({1, 2});
  // 2 keeps 1's advertisement through the restart; 1 advertises every second at first.
  auto two = startTovrin(net, 2, {1}, {"-a", "1", "-n", "30", "-r", "1", "-v", "1"});
  auto one = startTovrin(net, 1, {2}, {"-a", "1", "-n", "30", "-r", "1"});
  // Waiting for number 6 in 2's dumps makes sure 2 stores a number the restarted daemon would not
  // reach soon.
  ASSERT_TRUE(two->waitForOut("NodeID: 1\nSequence Number: 6\n", 10000ms));
  one->kill();
  // Restarted with a long cycle: on its own it would not pass number 6 for minutes.
  one = startTovrin(net, 1, {2}, {"-a", "60", "-n", "30", "-r", "1"});
  LineClient control;
  ASSERT_TRUE(control.connect(net.node(1).host, net.node(1).local_port));
  // The registration makes the restarted daemon advertise, which 2 answers with the stored number
  // 6.
  control.sendLine("ADDUSER zoe");
  LineClient ask;
  ASSERT_TRUE(ask.connect(net.node(2).host, net.node(2).local_port));
  const bool known = waitFor(
      [&] {
        ask.sendLine("NEXTHOP zoe");
        // The bounded read keeps one unanswered poll from blocking the loop.
        const auto reply = ask.readLine(500ms);
        return reply && *reply == "OK 1 1";
      },
      5000ms);
  EXPECT_TRUE(known);
}

TEST(TovrinSignals, ChatServerGoneMidReplyDoesNotKillTheDaemon) {
  TestNetwork net({1, 2});
  auto node = startTovrin(net, 1, {2}, kQuiet);
  {
    LineClient hasty;
    ASSERT_TRUE(hasty.connect(net.node(1).host, net.node(1).local_port));
    std::string many;
    for (int i = 0; i < 40; ++i) many += "USERTABLE\r\n";
    // Gone before the answers: the first one draws a reset, the next ones meet a dead socket.
    hasty.sendRaw(many);
    hasty.close();
  }
  LineClient next;
  ASSERT_TRUE(next.connect(net.node(1).host, net.node(1).local_port));
  next.sendLine("USERTABLE");
  EXPECT_EQ(next.readLine(), "OK 0");
  // On POSIX, writing to a reset connection raises SIGPIPE, which ends a process by default; the
  // daemon must still be running and answering.
  EXPECT_TRUE(node->running());
}

TEST(TovrinPaths, LineAndSquareAcrossRealDaemons) {
  // Line 1-2-3 and square 4-5, 4-6, 5-7, 6-7, with 4's neighbours listed as 6 before 5.
  TestNetwork net({1, 2, 3, 4, 5, 6, 7});
  std::vector<std::unique_ptr<Process>> nodes;
  nodes.push_back(startTovrin(net, 1, {2}, kFast));
  nodes.push_back(startTovrin(net, 2, {1, 3}, kFast));
  nodes.push_back(startTovrin(net, 3, {2}, kFast));
  // 4 lists 6 before 5, and both reach 7 in two hops.
  nodes.push_back(startTovrin(net, 4, {6, 5}, kFast));
  nodes.push_back(startTovrin(net, 5, {4, 7}, kFast));
  nodes.push_back(startTovrin(net, 6, {4, 7}, kFast));
  nodes.push_back(startTovrin(net, 7, {5, 6}, kFast));
  EXPECT_TRUE(nodes[0]->waitForOut(
      "Routing Table for Node 1:\n--------------\nDest\tCost\tNextHop\n1\t0\t0\n2\t1\t2\n3\t2\t2\n",
      8000ms));
  // The dump lists 6 before 5 but reaches 7 through 5, so any change in how the next hop is chosen
  // between equal paths shows up here.
  EXPECT_TRUE(nodes[3]->waitForOut(
      "Routing Table for Node 4:\n--------------\nDest\tCost\tNextHop\n4\t0\t0\n6\t1\t6\n5\t1\t5\n"
      "7\t2\t5\n",
      8000ms));
}

}  // namespace
