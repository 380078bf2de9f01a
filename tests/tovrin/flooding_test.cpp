/*
 * Tests how advertisements and acknowledgements flood through node 1, which has neighbours 2, 3
 * and 4. Node 1's own advertisements take rising sequence numbers and go to every neighbour. An
 * advertisement received from a neighbour is acknowledged to its sender, stored only when its
 * number is higher than the stored one, and forwarded unchanged to the other neighbours except its
 * originator. Each forwarded copy waits in lsaQ, keyed by the neighbour's port, until a matching
 * acknowledgement arrives, and is resent after the retransmission time-out. Further tests cover
 * the queue and store limits, malformed input, verbose dumps, restarted neighbours and node 1's
 * own advertisement coming back to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.h"

namespace {

using daemon_fixture::ack;
using daemon_fixture::ackSent;
using daemon_fixture::advertisement;
using daemon_fixture::advSent;
using daemon_fixture::deadNotice;
using daemon_fixture::noticeSent;
using daemon_fixture::Sent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Flooding : public daemon_fixture::DaemonTest {
 protected:
  // Node 1 with neighbours 2, 3 and 4.
  void SetUp() override { configure(1, {2, 3, 4}); }

  // Matches queue entries by routing port, the value found through neighborPosition in the
  // configured neighbour list.
  uint32_t queuedFor(uint32_t neighbour) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < lsaQ.size; ++i)
      if (lsaQ.port[i] == neighborNodes[neighborPosition(neighbour)]->routing_port) ++n;
    return n;
  }
  // Returns 0 both for a node that is not stored and for one stored with number 0.
  uint32_t storedSeq(uint32_t node) const {
    const int32_t at = findLSA(node);
    return at < 0 ? 0 : host.LSA[at].seqnum;
  }
};

// The second update replaces the first in each neighbour's queue entry instead of adding to it, so
// 3 entries remain, all numbered 2.
TEST_F(Flooding, OwnAdvertisementsCountFromOneAndGoToEveryNeighbour) {
  sendUpdate();
  sendUpdate();
  for (uint32_t n : {2u, 3u, 4u}) EXPECT_THAT(sentTo(n), ElementsAre(advSent(1, 1), advSent(1, 2)));
  // Only the latest copy of each originator waits for each neighbour.
  ASSERT_EQ(lsaQ.size, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(lsaQ.seqnum[i], 2u);
  EXPECT_EQ(host.lsaStored, 0) << "a daemon never stores its own advertisement";
}

// Links follow the configured neighbour order 2, 3, 4, so entry 2 is 4; the TTL of a fresh
// advertisement is 120.
TEST_F(Flooding, OwnAdvertisementListsEveryConfiguredNeighbourAndOwnNames) {
  host.numUsers = 1;
  host.users[0] = toName("alice");
  host.numChannel = 1;
  host.channels[0] = toName("#c");
  sendUpdate();
  const auto got = peer(2).drain();
  ASSERT_EQ(got.size(), 1u);
  Message m{};
  ASSERT_TRUE(readPacket(1, got[0].data(), m));
  EXPECT_EQ(m.TTL, 120);
  ASSERT_EQ(m.numLinkEntries, 3u);
  EXPECT_EQ(m.linkEntries[2], 4u);
  ASSERT_EQ(m.numUserEntries, 1u);
  EXPECT_STREQ(m.userEntries[0].data(), "alice");
  ASSERT_EQ(m.numChannelEntries, 1u);
  EXPECT_STREQ(m.channelEntries[0].data(), "#c");
}

// The acknowledgement to 2 carries node 1's ID and the advertisement's number 5. Neither the
// sender 2 nor the originator 3 gets a copy, so only 4's copy is queued.
TEST_F(Flooding, AcceptedAdvertisementIsStoredPassedOnAndAcknowledged) {
  deliver(2, advertisement(3, 5, {1, 4}, {"carol"}));
  EXPECT_EQ(storedSeq(3), 5u);
  EXPECT_THAT(sentTo(2), ElementsAre(ackSent(1, 5)));
  EXPECT_THAT(sentTo(3), IsEmpty()) << "never back to the originator";
  EXPECT_THAT(sentTo(4), ElementsAre(advSent(3, 5)));
  ASSERT_EQ(lsaQ.size, 1u);
  EXPECT_EQ(lsaQ.nodeID[0], 3u);
  EXPECT_EQ(lsaQ.port[0], peer(4).port());
  // The store changed: the user table knows carol now.
  ASSERT_EQ(host.userTable.size, 1u);
  EXPECT_EQ(nameView(host.userTable.target[0]), "carol");
}

// The datagram is relayed exactly as received: a changed version byte and TTL byte come out the
// same.
TEST_F(Flooding, ForwardedDatagramGoesOutByteForByte) {
  Datagram in = advertisement(3, 5, {1});
  in[0] = 9;    // any version is handled
  in[1] = 200;  // the TTL byte is no hop counter
  deliver(2, in);
  const auto got = peer(4).drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], in);
}

// stored is the number already held for node 3, arriving the next number delivered, and accepted
// whether it should replace the stored one.
struct SeqCase {
  const char* name;
  uint32_t stored, arriving;
  bool accepted;
};
void PrintTo(const SeqCase& c, std::ostream* os) {
  *os << c.name;
}

class SequenceRule : public Flooding, public ::testing::WithParamInterface<SeqCase> {};

// The first delivery stores c.stored; the queue and peers are then cleared, so only the second
// delivery's effects are counted.
TEST_P(SequenceRule, OnlyAHigherNumberReplacesTheStoredAdvertisement) {
  const SeqCase& c = GetParam();
  deliver(2, advertisement(3, c.stored, {1}));
  drainAll();
  lsaQ.size = 0;
  deliver(2, advertisement(3, c.arriving, {1}));
  EXPECT_EQ(storedSeq(3), c.accepted ? c.arriving : c.stored);
  EXPECT_EQ(host.lsaStored, 1);
  EXPECT_THAT(sentTo(2), ElementsAre(ackSent(1, c.arriving))) << "acknowledged either way";
  EXPECT_EQ(sentTo(4).size(), c.accepted ? 1u : 0u);
  EXPECT_THAT(sentTo(3), IsEmpty()) << "an older number from a non-originator gets nothing back";
}

// 0x80000000 is accepted over 5, as it is under plain unsigned comparison; read as signed it would
// be negative.
INSTANTIATE_TEST_SUITE_P(Cases, SequenceRule,
                         ::testing::Values(SeqCase{"Same", 5, 5, false},
                                           SeqCase{"Older", 5, 4, false},
                                           SeqCase{"Newer", 5, 6, true},
                                           SeqCase{"ComparedUnsigned", 5, 0x80000000u, true}),
                         [](const auto& info) { return info.param.name; });

// The same 3#5 arriving a second time, now from 4, is dropped, and the printed line names the
// neighbour it came from.
TEST_F(Flooding, DroppedAdvertisementIsReportedWhenVerbose) {
  deliver(2, advertisement(3, 5, {1}));
  argList.verbose = 1;
  ::testing::internal::CaptureStdout();
  deliver(4, advertisement(3, 5, {1}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Dropped old or already received LSA from 4\n");
}

// 9 has no stored advertisement, so the routing table lists only 1 and 2 even though 2 advertises
// a link to 9. The dump comes after the table and shows the raw header fields.
TEST_F(Flooding, AdvertisementDumpIsPrintedAfterTheRoutingTable) {
  argList.verbose = 1;
  Datagram in = advertisement(2, 7, {1, 9}, {"bob"});
  in[1] = 200;
  ::testing::internal::CaptureStdout();
  deliver(2, in);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Routing Table for Node 1:\n--------------\nDest\tCost\tNextHop\n1\t0\t0\n2\t1\t2\n"
            "\n\n---------------------------------------\n"
            "LSA from Neighbor 2: \n"
            "---------------\n"
            "Version: 1\nTTL: 65480\nType: 0\nNodeID: 2\nSequence Number: 7\nLink Entries: 2\n"
            "User Entries: 1\nChannel Entries: 0\n\n"
            "Links: \n------\n1\n9\n"
            "\nUsers: \n------\nbob\n"
            "\nChannels: \n-----------\n"
            "---------------------------\n\n");
}

TEST_F(Flooding, AckDumpWhenVerbose) {
  argList.verbose = 1;
  ::testing::internal::CaptureStdout();
  deliver(3, ack(3, 4));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n\n---------------------------------------\n"
            "ACK from Node 3: \n"
            "---------------\n"
            "Version: 1\nTTL: 120\nType: 1\nNodeID: 3\nSequence Number: 4\n"
            "---------------------------\n\n");
}

// Acknowledgements are matched by the acknowledging neighbour's port and the number: ack 2#5
// leaves 4's copy of 3#5 in place, and ack 4#5 removes it even though the originator is 3.
TEST_F(Flooding, AckRemovesTheCopySentToItsSenderWhateverTheOriginator) {
  deliver(2, advertisement(3, 5, {1}));  // forwarded to 4 only
  ASSERT_EQ(lsaQ.size, 1u);
  deliver(2, ack(2, 5));  // right number, wrong neighbour
  EXPECT_EQ(lsaQ.size, 1u);
  deliver(4, ack(4, 5));
  EXPECT_EQ(lsaQ.size, 0u);
}

// With the counter at 6, the update goes out as 7. 3's acknowledgement clears only 3's entry,
// leaving one for each of 2 and 4.
TEST_F(Flooding, OwnCopyLeavesOnlyTheQueueOfTheNeighbourThatAcknowledged) {
  host.seqnum = 6;
  sendUpdate();  // number 7 for 2, 3 and 4
  deliver(3, ack(3, 7));
  ASSERT_EQ(lsaQ.size, 2u);
  EXPECT_EQ(queuedFor(3), 0u);
  EXPECT_EQ(queuedFor(2), 1u);
  EXPECT_EQ(queuedFor(4), 1u);
}

// Numbers 99 and 0 match no queued copy. After reconfiguring, the queue is empty, and an
// acknowledgement against it leaves the size at zero.
TEST_F(Flooding, UnmatchedAckRemovesNothing) {
  sendUpdate();
  deliver(2, ack(2, 99));
  deliver(3, ack(3, 0));
  EXPECT_EQ(lsaQ.size, 3u);
  configure(1, {2});
  deliver(2, ack(2, 1));  // the queue is empty
  EXPECT_EQ(lsaQ.size, 0u);
}

// Trace: 5#1 and 6#1 each queue for 3 and 4, giving four entries. 5#2 from 3 queues for 2 and
// replaces 5#1 for 4 only, giving 4 + 2 − 1 = 5.
TEST_F(Flooding, NewerCopyOfAnOriginatorReplacesTheOlderOneForThatNeighbourOnly) {
  deliver(2, advertisement(5, 1, {2}));  // to 3 and 4
  deliver(2, advertisement(6, 1, {2}));  // to 3 and 4
  deliver(3, advertisement(5, 2, {2}));  // to 2 and 4
  ASSERT_EQ(lsaQ.size, 5u);
  EXPECT_EQ(queuedFor(3), 2u) << "the copy of 5#1 for 3 is not superseded by a copy for others";
  EXPECT_EQ(queuedFor(4), 2u);
  for (uint32_t i = 0; i < lsaQ.size; ++i) {
    if (lsaQ.nodeID[i] == 5 && lsaQ.port[i] == peer(4).port()) {
      EXPECT_EQ(lsaQ.seqnum[i], 2u);
    }
  }
}

// The second argument of queueDatagram becomes the entry's nodeID here. When the queue is full,
// entry 1000 is dropped, the rest move down one slot, and 5000 takes the last slot.
TEST_F(Flooding, FullQueueDropsItsOldestEntryAndSaysSo) {
  const Datagram d = advertisement(9, 1, {});
  for (uint32_t i = 0; i < kQueueSize; ++i) queueDatagram(d.data(), 1000 + i, 1, *neighborNodes[0]);
  ASSERT_EQ(lsaQ.size, static_cast<uint32_t>(kQueueSize));
  ::testing::internal::CaptureStderr();
  queueDatagram(d.data(), 5000, 1, *neighborNodes[0]);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("queue full"));
  EXPECT_EQ(lsaQ.size, static_cast<uint32_t>(kQueueSize));
  EXPECT_EQ(lsaQ.nodeID[0], 1001u);
  EXPECT_EQ(lsaQ.nodeID[kQueueSize - 1], 5000u);
}

// With kMaxNodes nodes stored, new node 200 is acknowledged twice but neither stored nor
// forwarded, and the warning about it is printed only once. An update to stored node 100 is still
// accepted.
TEST_F(Flooding, ThirtyThirdNodeIsAcknowledgedButNeitherStoredNorPassedOn) {
  for (uint32_t i = 0; i < kMaxNodes; ++i) deliver(2, advertisement(100 + i, 1, {}));
  ASSERT_EQ(host.lsaStored, kMaxNodes);
  drainAll();
  lsaQ.size = 0;
  ::testing::internal::CaptureStderr();
  deliver(2, advertisement(200, 1, {}));
  deliver(2, advertisement(200, 2, {}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sentTo(2), ElementsAre(ackSent(1, 1), ackSent(1, 2)));
  EXPECT_THAT(sentTo(3), IsEmpty());
  EXPECT_EQ(findLSA(200), -1);
  EXPECT_EQ(host.lsaStored, kMaxNodes);
  EXPECT_EQ(lsaQ.size, 0u);
  EXPECT_EQ(err.find("200"), err.rfind("200")) << "one warning, not one per datagram: " << err;
  EXPECT_NE(err.find("200"), std::string::npos);
  // A stored node still moves on.
  deliver(2, advertisement(100, 2, {}));
  EXPECT_EQ(host.LSA[findLSA(100)].seqnum, 2u);
}

// Both datagrams fail the size checks described on those lines, so they get no acknowledgement, no
// forwarding and no queue entry.
TEST_F(Flooding, MalformedDatagramIsNeitherStoredPassedOnNorAcknowledged) {
  Datagram bad = advertisement(3, 5, {1});
  bad[15] = 33;  // 33 link entries
  deliver(2, bad);
  Datagram past = advertisement(3, 5, {1});
  past[19] = 41;  // 41 users run past byte 512
  deliver(2, past);
  EXPECT_EQ(findLSA(3), -1);
  EXPECT_THAT(sentTo(2), IsEmpty());
  EXPECT_THAT(sentTo(4), IsEmpty());
  EXPECT_EQ(lsaQ.size, 0u);
}

// A copy is resent only after more than 3 seconds: at 3 it stays, at 4 it goes out to every
// neighbour. After 2 acknowledges, only 3 and 4 still get resends.
TEST_F(Flooding, UnacknowledgedCopiesAreResentAfterTheTimeoutUntilAcknowledged) {
  argList.retransmission_timeout = 3;
  daemon_fixture::earlyInASecond();
  sendUpdate();
  drainAll();
  ageQueue(3);  // three seconds is not more than the time-out
  checkLSAqueue();
  EXPECT_THAT(sentTo(2), IsEmpty());
  ageQueue(1);
  checkLSAqueue();
  EXPECT_THAT(sentTo(2), ElementsAre(advSent(1, 1)));
  EXPECT_THAT(sentTo(4), ElementsAre(advSent(1, 1)));
  drainAll();
  deliver(2, ack(2, 1));
  ageQueue(4);
  checkLSAqueue();
  EXPECT_THAT(sentTo(2), IsEmpty());
  EXPECT_THAT(sentTo(3), ElementsAre(advSent(1, 1)));
}

// Both an acknowledgement and a dropped relay from 2 refresh 2's receive time. 3's time stays old
// because 3's advertisement only arrived through 2.
TEST_F(Flooding, AdvertisementsAndAcksRefreshTheSendersTime) {
  deliver(2, advertisement(2, 1, {1}));
  deliver(2, advertisement(3, 1, {1}));
  ageStored(2, 100);
  ageStored(3, 100);
  deliver(2, ack(2, 1));
  EXPECT_LT(secondsBetween(host.LSA[findLSA(2)].timeReceived, currentTime()), 2u);
  ageStored(2, 100);
  deliver(2, advertisement(3, 1, {1}));  // dropped, still from 2
  EXPECT_LT(secondsBetween(host.LSA[findLSA(2)].timeReceived, currentTime()), 2u);
  EXPECT_GE(secondsBetween(host.LSA[findLSA(3)].timeReceived, currentTime()), 100u)
      << "only what comes from a node directly refreshes it";
}

// A neighbour that sends number 1 while 50 is stored gets the stored 50 sent straight back before
// its acknowledgement. Within the same second it gets only the acknowledgement. If a second
// boundary falls between the two deliveries, the loop moves on to the next neighbour.
TEST_F(Flooding, RestartedNeighbourGetsItsStoredAdvertisementBackOnceASecond) {
  for (uint32_t n : {2u, 3u, 4u}) deliver(n, advertisement(n, 50, {1}, {"dora"}));
  drainAll();
  lsaQ.size = 0;
  // Two restarted advertisements within one second of the clock; tried again with the next
  // neighbour when a second boundary falls between them.
  for (uint32_t n : {2u, 3u, 4u}) {
    const time_t second = currentTime().tv_sec;
    deliver(n, advertisement(n, 1, {1}));
    const auto first = peer(n).drain();
    deliver(n, advertisement(n, 1, {1}));
    const auto again = peer(n).drain();
    if (currentTime().tv_sec != second) continue;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], advertisement(n, 50, {1}, {"dora"}));
    EXPECT_EQ(daemon_fixture::headerOf(first[1]), ackSent(1, 1));
    EXPECT_EQ(storedSeq(n), 50u);
    EXPECT_EQ(lsaQ.size, 0u) << "sent straight back, not queued";
    ASSERT_EQ(again.size(), 1u) << "the same second: acknowledged only";
    EXPECT_EQ(daemon_fixture::headerOf(again[0]), ackSent(1, 1));
    return;
  }
  FAIL() << "no two deliveries within one second";
}

// counter is node 1's sequence counter before the delivery, arriving the number on the returned
// copy, and counterAfter the expected counter afterwards.
struct OwnCase {
  const char* name;
  uint32_t counter, arriving;
  uint32_t counterAfter;
  bool readvertised;
};
void PrintTo(const OwnCase& c, std::ostream* os) {
  *os << c.name;
}

class OwnAdvertisement : public Flooding, public ::testing::WithParamInterface<OwnCase> {};

// A returned copy of node 1's own advertisement is never stored. If its number is at least the
// counter, the counter becomes that number plus 1 and node 1 re-advertises before acknowledging: 1
// and 50 give 51, 7 and 7 give 8. A lower number, 7 against 9, is only acknowledged.
TEST_P(OwnAdvertisement, ComingBackMovesTheCounterPastIt) {
  const OwnCase& c = GetParam();
  host.seqnum = c.counter;
  deliver(2, advertisement(1, c.arriving, {2, 3, 4}));
  EXPECT_EQ(findLSA(1), -1);
  EXPECT_EQ(host.seqnum, c.counterAfter);
  if (c.readvertised) {
    EXPECT_THAT(sentTo(2), ElementsAre(advSent(1, c.counterAfter), ackSent(1, c.arriving)));
    EXPECT_THAT(sentTo(3), ElementsAre(advSent(1, c.counterAfter)));
  } else {
    EXPECT_THAT(sentTo(2), ElementsAre(ackSent(1, c.arriving)));
    EXPECT_THAT(sentTo(3), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnAdvertisement,
                         ::testing::Values(OwnCase{"Higher", 1, 50, 51, true},
                                           OwnCase{"Equal", 7, 7, 8, true},
                                           OwnCase{"Lower", 9, 7, 9, false}),
                         [](const auto& info) { return info.param.name; });

// Updating 7 keeps it at index 0, and removing 8 moves 9 down to index 1.
TEST_F(Flooding, StoreKeepsFirstStoredOrderAndRemovalClosesTheGap) {
  deliver(2, advertisement(7, 1, {}));
  deliver(2, advertisement(8, 1, {}));
  deliver(2, advertisement(9, 1, {}));
  deliver(2, advertisement(7, 2, {}));
  EXPECT_EQ(findLSA(7), 0);
  removeLSA(8);
  EXPECT_EQ(host.lsaStored, 2);
  EXPECT_EQ(findLSA(9), 1);
  EXPECT_EQ(findLSA(8), -1);
}

}  // namespace
