/*
 * Checks how the server watches the size of its advertisement to the daemon. The fixture gives 50
 * client entries and two neighbours, and counts registered nicks and channels against one 512-byte
 * datagram. Each test reads what checkAdvertisementRoom writes to standard error. A warning should
 * come once when the count goes past 40, and once more when it falls back.
 */
#include <gmock/gmock.h>

#include "chat_fixture.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// With two neighbours an advertisement holds 24 + 2 x 4 bytes and then 40 names of 12 bytes in
// its 512: the 41st nick or channel is one the daemon refuses.
class AdvertisementTest : public ChatFixture {
 protected:
  // Fifty entries leave room for more than 40 names, and two neighbours give the 32-byte start
  // that the size test expects.
  void SetUp() override {
    ChatFixture::SetUp();
    useCapacity(50);
    neighbors = 2;
    checkQuietly();
  }
  // Frees every client entry except the daemon's and drops all rooms before a silent check, so a
  // test that ends over the limit has its "fits again" message read away here.
  void TearDown() override {
    for (int i = 1; i < connectionCount(); ++i) connections[i] = ircClient{};
    host.numRooms = 0;
    checkQuietly();
    neighbors = 0;
    ChatFixture::TearDown();
  }

  static void checkQuietly() {
    ::testing::internal::CaptureStderr();
    checkAdvertisementRoom();
    ::testing::internal::GetCapturedStderr();
  }
  static std::string check() {
    ::testing::internal::CaptureStderr();
    checkAdvertisementRoom();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(AdvertisementTest, SizeOfHeaderNeighboursAndNames) {
  // 32 is 24 header bytes plus 2 × 4 for the neighbours; 40 names add 480 to reach exactly 512,
  // and the 41st name adds 12 more.
  EXPECT_EQ(advertisementBytes(0), 32);
  EXPECT_EQ(advertisementBytes(40), 512);
  EXPECT_EQ(advertisementBytes(41), 524);
}

TEST_F(AdvertisementTest, WarnsOnceWhenNamesOutgrowOneDatagramAndOnceWhenTheyFitAgain) {
  for (int i = 1; i <= 39; ++i) registerClient(i, "n" + std::to_string(i));
  say(1, "JOIN #a");
  EXPECT_THAT(check(), IsEmpty()) << "39 nicks and 1 channel fit";

  registerClient(40, "n40");
  const std::string warning = check();
  EXPECT_THAT(warning, HasSubstr("41 nicks and channels"));
  EXPECT_THAT(warning, HasSubstr("reachable on this node only"));
  registerClient(41, "n41");
  say(41, "JOIN #b");
  EXPECT_THAT(check(), IsEmpty()) << "one warning per crossing, not one per name";

  // After both quits, 39 nicks and #a are left, 40 names, so the next check sees the count fall
  // back under the limit.
  say(41, "QUIT");
  say(40, "QUIT");
  EXPECT_THAT(check(), HasSubstr("fit the daemon's advertisement again"));
  EXPECT_THAT(check(), IsEmpty());
  registerClient(40, "n40");
  registerClient(41, "n41");
  EXPECT_THAT(check(), HasSubstr("warning")) << "a second crossing is told again";
}

// Ten entries are only attached and one has sent NICK without USER; none of them adds to the 40
// registered names.
TEST_F(AdvertisementTest, UnregisteredClientsCountForNothing) {
  for (int i = 1; i <= 40; ++i) registerClient(i, "n" + std::to_string(i));
  for (int i = 41; i <= 50; ++i) attach(i);
  say(45, "NICK waiting");
  EXPECT_THAT(check(), IsEmpty());
}
