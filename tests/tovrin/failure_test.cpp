#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.h"

namespace {

using daemon_fixture::advertisement;
using daemon_fixture::advSent;
using daemon_fixture::deadNotice;
using daemon_fixture::noticeSent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Failure : public daemon_fixture::DaemonTest {
 protected:
  // Node 1 with neighbours 2, 3 and 4; 2 and 3 have advertised, 5 lies behind 3.
  void SetUp() override {
    configure(1, {2, 3, 4});
    deliver(2, advertisement(2, 1, {1}, {"bea"}));
    deliver(3, advertisement(3, 1, {1, 5}));
    deliver(3, advertisement(5, 1, {3}, {"eve"}));
    drainAll();
    lsaQ.size = 0;
  }
  bool userKnown(std::string_view nick) const {
    for (uint32_t i = 0; i < host.userTable.size; ++i)
      if (sameName(host.userTable.target[i], nick)) return true;
    return false;
  }
};

TEST_F(Failure, SilentNeighbourDiesAfterTheTimeoutWithItsRoutesAndUsers) {
  daemon_fixture::earlyInASecond();
  host.LSA[findLSA(2)].timeReceived = currentTime();
  ageStored(2, 2);
  checkDeadNeighbors();
  EXPECT_GE(findLSA(2), 0) << "two seconds of silence are not three";
  ageStored(2, 1);
  checkDeadNeighbors();
  EXPECT_EQ(findLSA(2), -1);
  EXPECT_FALSE(userKnown("bea"));
  EXPECT_TRUE(userKnown("eve"));
  EXPECT_EQ(calcUserNextHop(2), 0u);
  for (uint32_t n : {2u, 3u, 4u}) EXPECT_THAT(sentTo(n), ElementsAre(noticeSent(2)));
  EXPECT_EQ(lsaQ.size, 3u);
}

TEST_F(Failure, NeighbourNeverHeardFromIsNeverDeclaredDead) {
  for (int i = 0; i < 3; ++i) checkDeadNeighbors();
  EXPECT_THAT(sentTo(4), IsEmpty());
}

TEST_F(Failure, NoticeMakesTheNextAdvertisementSkipANumber) {
  sendUpdate();
  sendDead(9);
  sendUpdate();
  EXPECT_THAT(sentTo(4), ElementsAre(advSent(1, 1), noticeSent(9), advSent(1, 3)));
}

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

TEST_F(Failure, QueuedNoticeLeavesOnceTheNodeIsBack) {
  deliver(3, deadNotice(5));
  ASSERT_EQ(lsaQ.size, 2u);
  deliver(3, advertisement(5, 2, {3}));
  // Only the fresh advertisement waits now, for 2 and 4.
  ASSERT_EQ(lsaQ.size, 2u);
  for (uint32_t i = 0; i < lsaQ.size; ++i) EXPECT_EQ(lsaQ.seqnum[i], 2u);
}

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
