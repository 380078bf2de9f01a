/*
 * Tests how the daemon notices that neighbours have failed and spreads that news.
 * checkDeadNeighbors treats a neighbour as dead once its stored advertisement's receive time is
 * three whole seconds old. It then drops that node's advertisement and users, sends a dead notice,
 * and follows it with a fresh advertisement. Dead notices are passed on, queued per neighbour and
 * resent a limited number of times. Each test builds node 1's view through deliver and the
 * fixture's clock helpers, then checks the stored advertisements, the user table, the datagrams
 * each peer received and the retransmission queue lsaQ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using daemon_fixture::advertisement;
using daemon_fixture::advSent;
using daemon_fixture::deadNotice;
using daemon_fixture::noticeSent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Node 1 knows 2 and 3 from their own advertisements and 5 only through 3; 4 is configured but
// silent, which the never-heard test relies on.
class Failure : public daemon_fixture::DaemonTest {
 protected:
  // Node 1 with neighbours 2, 3 and 4; 2 and 3 have advertised, 5 lies behind 3.
  void SetUp() override {
    configure(1, {2, 3, 4});
    deliver(2, advertisement(2, 1, {1}, {"bea"}));
    deliver(3, advertisement(3, 1, {1, 5}));
    deliver(3, advertisement(5, 1, {3}, {"eve"}));
    drainAll();
    // Clears the copies queued while setting up, so each test counts only the queue entries its
    // own steps create.
    lsaQ.size = 0;
  }
  // Scans every entry of the user table with sameName; a user stays known as long as any stored
  // advertisement still lists it.
  bool userKnown(std::string_view nick) const {
    for (uint32_t i = 0; i < host.userTable.size; ++i)
      if (sameName(host.userTable.target[i], nick)) return true;
    return false;
  }
};

TEST_F(Failure, SilentNeighbourDiesAfterTheTimeoutWithItsRoutesAndUsers) {
  daemon_fixture::earlyInASecond();
  // Sets the receive time to now so the later ageStored calls add up exactly: 2 seconds, then 1
  // more, reaching the three-second time-out.
  host.LSA[findLSA(2)].timeReceived = currentTime();
  ageStored(2, 2);
  checkDeadNeighbors();
  EXPECT_GE(findLSA(2), 0) << "two seconds of silence are not three";
  ageStored(2, 1);
  checkDeadNeighbors();
  EXPECT_EQ(findLSA(2), -1);
  EXPECT_FALSE(userKnown("bea"));
  // eve belongs to 5, which is still reached through 3, so only the dead node's own users are
  // dropped.
  EXPECT_TRUE(userKnown("eve"));
  EXPECT_EQ(calcUserNextHop(2), 0u);
  // The notice, then at once an advertisement without the link to 2 (its sequence number
  // skips the one the notice took).
  for (uint32_t n : {2u, 3u, 4u}) EXPECT_THAT(sentTo(n), ElementsAre(noticeSent(2), advSent(1, 2)));
  // Both the notice and the new advertisement wait for an acknowledgement from each of 2, 3 and 4:
  // 2 × 3 = 6 entries.
  EXPECT_EQ(lsaQ.size, 6u);
}

// The links that node 1's own latest advertisement lists, as neighbour 3 received it.
std::vector<uint32_t> advertisedLinks(daemon_fixture::UdpSocket& peer) {
  // Parses each drained datagram as node 3 would, skips anything that is not an advertisement or
  // has a zero TTL, and keeps the link list of the last one that passes.
  std::vector<uint32_t> links;
  for (const Datagram& d : peer.drain()) {
    Message m{};
    if (!readPacket(3, d.data(), m) || m.type != kTypeAdvertisement || m.TTL == 0) continue;
    links.assign(m.linkEntries.begin(), m.linkEntries.begin() + m.numLinkEntries);
  }
  return links;
}

// A ring 1 - 2 - 6 - 3 - 1 whose link 1 - 2 is cut: 2's advertisements still reach 1 the long way
// round, through 6 and 3.
class CutLink : public daemon_fixture::DaemonTest {
 protected:
  // Node 1 is configured with neighbours 2 and 3; 6 is known only through 3's relay.
  void SetUp() override {
    configure(1, {2, 3});
    deliver(2, advertisement(2, 1, {1, 6}, {"bea"}));
    deliver(3, advertisement(3, 1, {1, 6}));
    // 6 has no link of its own to 1, so its advertisement can reach 1 only by way of 3.
    deliver(3, advertisement(6, 1, {2, 3}));
    drainAll();
    lsaQ.size = 0;
  }
  // Silence on the link while 2's newer advertisements arrive through 3.
  void silentLinkFor(time_t seconds, uint32_t seqnum) {
    ageStored(2, seconds);
    deliver(3, advertisement(2, seqnum, {1, 6}, {"bea"}));
  }
};

// After the time-out, 2#3 arrives through 3 and lists only 6, so 2 is reached as 1→3→6→2: next hop
// 3, distance 3.
TEST_F(CutLink, TimesOutThoughTheNodeStillAdvertisesTheLongWay) {
  daemon_fixture::earlyInASecond();
  silentLinkFor(3, 2);
  checkDeadNeighbors();
  EXPECT_EQ(findLSA(2), -1);
  EXPECT_EQ(advertisedLinks(peer(3)), std::vector<uint32_t>{3}) << "the cut link leaves at once";
  // 2 is back through 3 at its next advertisement, and its users are reached that way.
  deliver(3, advertisement(2, 3, {6}, {"bea"}));
  EXPECT_GE(findLSA(2), 0);
  EXPECT_EQ(calcUserNextHop(2), 3u);
  EXPECT_EQ(calcUserDistance(2), 3u);
}

// Once 2 is stored again through the long way, a further ten seconds of silence on the direct link
// produce no new time-out and no second notice.
TEST_F(CutLink, IsNotTimedOutAgainWhileTheNodeIsReachedTheLongWay) {
  daemon_fixture::earlyInASecond();
  silentLinkFor(3, 2);
  checkDeadNeighbors();
  deliver(3, advertisement(2, 3, {6}, {"bea"}));
  drainAll();
  ageStored(2, 10);
  checkDeadNeighbors();
  EXPECT_GE(findLSA(2), 0);
  EXPECT_THAT(sentTo(3), IsEmpty()) << "no second notice about a link already down";
  EXPECT_EQ(calcUserNextHop(2), 3u);
}

// A datagram arriving straight from 2 restores the direct link, so node 1 re-advertises with links
// 2 and 3 and routes to 2 at distance 1.
TEST_F(CutLink, DatagramOverTheLinkBringsItBack) {
  daemon_fixture::earlyInASecond();
  silentLinkFor(3, 2);
  checkDeadNeighbors();
  deliver(3, advertisement(2, 3, {6}, {"bea"}));
  drainAll();
  deliver(2, advertisement(2, 4, {1, 6}, {"bea"}));
  EXPECT_EQ(advertisedLinks(peer(3)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(calcUserNextHop(2), 2u);
  EXPECT_EQ(calcUserDistance(2), 1u);
}

// The silence adds up to 2 + 1 = 3 seconds even though 2#3 arrived through 3 in between, so the
// neighbour is declared dead.
TEST_F(CutLink, CopiesArrivingTheLongWayDoNotKeepTheLinkAlive) {
  daemon_fixture::earlyInASecond();
  silentLinkFor(2, 2);
  checkDeadNeighbors();
  EXPECT_GE(findLSA(2), 0) << "two seconds of silence are not three";
  silentLinkFor(1, 3);
  checkDeadNeighbors();
  EXPECT_EQ(findLSA(2), -1) << "a copy through 3 renewed the link's time";
}

// 4 never sent anything, so it has no stored receive time to age, and repeated checks never time
// it out.
TEST_F(Failure, NeighbourNeverHeardFromIsNeverDeclaredDead) {
  for (int i = 0; i < 3; ++i) checkDeadNeighbors();
  EXPECT_THAT(sentTo(4), IsEmpty());
}

// The notice takes number 2 from the same counter as the advertisements, so the two updates go out
// as 1 and 3.
TEST_F(Failure, NoticeMakesTheNextAdvertisementSkipANumber) {
  sendUpdate();
  sendDead(9);
  sendUpdate();
  EXPECT_THAT(sentTo(4), ElementsAre(advSent(1, 1), noticeSent(9), advSent(1, 3)));
}

// The notice removes 5 and its user eve, and goes to every neighbour except the one it came from.
// Nothing is sent back to 3, not even an acknowledgement. Two entries are queued, one each for 2
// and 4.
TEST_F(Failure, NoticeAboutAStoredNodeIsPassedOnButNotAcknowledged) {
  deliver(3, deadNotice(5));
  EXPECT_EQ(findLSA(5), -1);
  EXPECT_FALSE(userKnown("eve"));
  EXPECT_THAT(sentTo(3), IsEmpty());
  EXPECT_THAT(sentTo(2), ElementsAre(noticeSent(5)));
  EXPECT_THAT(sentTo(4), ElementsAre(noticeSent(5)));
  EXPECT_EQ(lsaQ.size, 2u);
  // A second notice finds nothing and goes no further.
  deliver(2, deadNotice(5));
  EXPECT_THAT(sentTo(3), IsEmpty());
  EXPECT_THAT(sentTo(4), IsEmpty());
}

// The first notice names an unknown node and still prints its line. The daemon is then
// reconfigured with one neighbour, and verbose is set again before the time-out output is checked
// up to the routing table dump.
TEST_F(Failure, NoticeTextsWhenVerbose) {
  argList.verbose = 1;
  ::testing::internal::CaptureStdout();
  deliver(3, deadNotice(7));  // nothing of 7 stored
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nReceived information about dead node\n");
  configure(1, {2});
  deliver(2, advertisement(2, 1, {1}));
  drainAll();
  argList.verbose = 1;
  ageStored(2, 3);
  ::testing::internal::CaptureStdout();
  checkDeadNeighbors();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find("Routing")),
            "\nNeighbor Node 2 has died\nSending message that 2 has died to 2");
}

// Each round ages the queue 2 seconds, past the 1-second retransmission time-out. The notice is
// resent three times, then dropped from the queue for good.
TEST_F(Failure, QueuedNoticeIsResentABoundedNumberOfTimes) {
  sendDead(5);
  drainAll();
  ASSERT_EQ(noticeResendLimit(), 3u);  // neighbour time-out 3 over retransmission time-out 1
  for (int round = 0; round < 3; ++round) {
    ageQueue(2);
    checkLSAqueue();
    EXPECT_THAT(sentTo(4), ElementsAre(noticeSent(5))) << "round " << round;
  }
  ageQueue(2);
  checkLSAqueue();
  EXPECT_THAT(sentTo(4), IsEmpty());
  EXPECT_EQ(lsaQ.size, 0u);
}

// The newer advertisement from 5 takes the place of the notice queued for each of 2 and 4, so the
// queue stays at two entries, both now numbered 2.
TEST_F(Failure, QueuedNoticeLeavesOnceTheNodeIsBack) {
  deliver(3, deadNotice(5));
  ASSERT_EQ(lsaQ.size, 2u);
  deliver(3, advertisement(5, 2, {3}));
  // Only the fresh advertisement waits now, for 2 and 4.
  ASSERT_EQ(lsaQ.size, 2u);
  for (uint32_t i = 0; i < lsaQ.size; ++i) EXPECT_EQ(lsaQ.seqnum[i], 2u);
}

// The traced values are 120/3 → 40, and a zero retransmission time-out gives 120 for a 120
// time-out. With that zero, a 2-second neighbour time-out gives 3, not 2.
TEST_F(Failure, NoticeResendLimitFollowsTheTimers) {
  argList.neighbor_timeout = 120;
  argList.retransmission_timeout = 3;
  EXPECT_EQ(noticeResendLimit(), 40u);
  argList.retransmission_timeout = 0;
  EXPECT_EQ(noticeResendLimit(), 120u);
  argList.neighbor_timeout = 2;
  EXPECT_EQ(noticeResendLimit(), 3u);
}

}  // namespace
