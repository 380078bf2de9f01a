#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

constexpr int64_t kSecond = 1000000;

// The loop sleeps until the nearest timer falls due: the next advertisement, a neighbour's
// time-out, a queued copy's retransmission, each at the start of its whole second.
class NextTimer : public daemon_fixture::DaemonTest {
 protected:
  void SetUp() override {
    configure(1, {2, 3});
    argList.advertisement_cycle_time = 30;
    argList.neighbor_timeout = 120;
    argList.retransmission_timeout = 3;
    daemon_fixture::earlyInASecond();
    now_ = currentTime();
    lsaTransmit = now_;
  }
  // Microseconds from now to the start of the second `seconds` after the current one.
  int64_t untilSecond(int64_t seconds) const { return seconds * kSecond - now_.tv_usec; }

  timeval now_{};
};

TEST_F(NextTimer, IdleDaemonSleepsUntilItsNextAdvertisement) {
  const int64_t wait = microsecondsToNextTimer();
  EXPECT_LE(wait, untilSecond(30));
  EXPECT_GT(wait, untilSecond(29));
}

TEST_F(NextTimer, QueuedCopyWakesItAtTheSecondItBecomesDue) {
  sendUpdate();  // copies sent this second are resent once 4 whole seconds have passed
  const int64_t wait = microsecondsToNextTimer();
  EXPECT_LE(wait, untilSecond(4));
  EXPECT_GT(wait, untilSecond(3));
}

TEST_F(NextTimer, NeighbourTimeOutCountsToo) {
  deliver(2, daemon_fixture::advertisement(2, 1, {1}));
  lsaQ.size = 0;
  ageStored(2, 100);
  const int64_t wait = microsecondsToNextTimer();
  EXPECT_LE(wait, untilSecond(20));
  EXPECT_GT(wait, untilSecond(19));
}

TEST_F(NextTimer, TimerAlreadyDueMeansNoWait) {
  lsaTransmit.tv_sec -= 31;
  EXPECT_EQ(microsecondsToNextTimer(), 0);
}

TEST_F(NextTimer, AdvertisementCycleSendsWhenItsSecondComes) {
  lsaTransmit.tv_sec -= 29;
  checkLSAtransmit();
  EXPECT_TRUE(peer(2).drain().empty());
  lsaTransmit.tv_sec -= 1;
  checkLSAtransmit();
  EXPECT_EQ(peer(2).drain().size(), 1u);
  EXPECT_EQ(secondsBetween(lsaTransmit, currentTime()), 0u) << "the cycle starts again";
}

}  // namespace
