/*
 * Checks writePacket and readPacket against one hand-written advertisement, byte for byte, and the
 * rules around it. Acks and dead-node notices carry only a header. Names travel as 12 bytes with
 * no terminator. Counts read from the wire are refused when they would not fit. The writer trims
 * names so that what it writes can always be read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovrin.h"

namespace {

Datagram bytesOf(const std::vector<uint8_t>& head) {
  // Value-initialised, so every byte after head is zero, like the writer's padding.
  Datagram d{};
  std::copy(head.begin(), head.end(), d.begin());
  return d;
}

void put32(Datagram& d, size_t at, uint32_t v) {
  // Most significant byte first: 0x01020304 becomes 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void setName(std::array<char, kNameSlot>& slot, std::string_view text) {
  // The slot is zeroed first because it is longer than a Name; the whole Name from toName is
  // copied in.
  slot.fill('\0');
  const Name n = toName(text);
  std::copy(n.begin(), n.end(), slot.begin());
}

std::string slotText(const std::array<char, kNameSlot>& slot) {
  Name n{};
  // Only the first kNameLength bytes are read, as many as travel on the wire.
  std::copy_n(slot.begin(), kNameLength, n.begin());
  return std::string(nameView(n));
}

// Node 3, sequence 5, TTL byte 120, neighbours 1 and 2, user alice, channel #c.
const std::vector<uint8_t> kExampleAdvertisement = {
    0x01, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x02, 0x61, 0x6c, 0x69, 0x63, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x23, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Message exampleMessage() {
  Message m{};
  m.cVersion = 1;
  m.cTTL = 120;
  m.type = kTypeAdvertisement;
  m.nodeID = 3;
  m.seqnum = 5;
  m.numLinkEntries = 2;
  m.linkEntries[0] = 1;
  m.linkEntries[1] = 2;
  m.numUserEntries = 1;
  setName(m.userEntries[0], "alice");
  m.numChannelEntries = 1;
  setName(m.channelEntries[0], "#c");
  return m;
}

TEST(WritePacket, EncodesTheExampleAdvertisementByteForByte) {
  Datagram out;
  // 0xAA in every byte exposes any byte writePacket leaves unwritten, so the zero padding is
  // checked too.
  out.fill(0xAA);
  writePacket(exampleMessage(), out);
  EXPECT_EQ(out, bytesOf(kExampleAdvertisement));
}

TEST(ReadPacket, DecodesTheExampleAdvertisement) {
  const Datagram in = bytesOf(kExampleAdvertisement);
  Message m{};
  ASSERT_TRUE(readPacket(0, in.data(), m));
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.TTL, 120);
  EXPECT_EQ(m.type, kTypeAdvertisement);
  EXPECT_EQ(m.nodeID, 3u);
  EXPECT_EQ(m.seqnum, 5u);
  ASSERT_EQ(m.numLinkEntries, 2u);
  EXPECT_EQ(m.linkEntries[0], 1u);
  EXPECT_EQ(m.linkEntries[1], 2u);
  ASSERT_EQ(m.numUserEntries, 1u);
  EXPECT_EQ(slotText(m.userEntries[0]), "alice");
  ASSERT_EQ(m.numChannelEntries, 1u);
  EXPECT_EQ(slotText(m.channelEntries[0]), "#c");
  // A decoded slot holds the 12 wire bytes and then zeros.
  EXPECT_EQ(m.userEntries[0][12], '\0');
}

struct HeaderCase {
  const char* name;
  char ttl;
  uint16_t type;
  uint32_t nodeID;
  uint32_t seqnum;
  std::vector<uint8_t> head;
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class HeaderOnly : public ::testing::TestWithParam<HeaderCase> {};

// ACKs and dead-node notices are 12 significant bytes and 500 zeros, whatever counts the
// record holds.
TEST_P(HeaderOnly, TwelveSignificantBytesThenZeros) {
  const HeaderCase& c = GetParam();
  // Starting from the full example message shows that the writer drops the link and name lists for
  // these kinds.
  Message m = exampleMessage();
  m.cTTL = c.ttl;
  m.type = c.type;
  m.nodeID = c.nodeID;
  m.seqnum = c.seqnum;
  Datagram out;
  out.fill(0xAA);
  writePacket(m, out);
  EXPECT_EQ(out, bytesOf(c.head));
}

// The notice is an advertisement with TTL 0, and its node ID 0x01020304 appears as bytes 1, 2, 3,
// 4.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HeaderOnly,
    ::testing::Values(
        HeaderCase{"Ack", 120, kTypeAck, 7, 9, {1, 120, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9}},
        HeaderCase{"DeadNotice",
                   0,
                   kTypeAdvertisement,
                   0x01020304,
                   0,
                   {1, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(ReadPacket, AckAndNoticeLeaveCountsAsTheyWere) {
  for (const char ttl : {char{0}, char{120}}) {
    Datagram in = bytesOf(kExampleAdvertisement);
    // A zero TTL byte turns the example into a dead-node notice, and type 1 turns it into an ack.
    // Either way readPacket must leave the 77 placed in numLinkEntries.
    if (ttl == 0) {
      in[1] = 0;
    } else {
      in[3] = 1;  // type 1
    }
    Message m{};
    m.numLinkEntries = 77;
    ASSERT_TRUE(readPacket(0, in.data(), m));
    EXPECT_EQ(m.numLinkEntries, 77u) << "ttl " << int(ttl);
  }
}

TEST(ReadPacket, TtlAndVersionBytesAreWidenedAsSigned) {
  Datagram in = bytesOf(kExampleAdvertisement);
  // 200 read as a signed char is -56, and widened to the 16-bit field it is 65536 - 56 = 65480;
  // cTTL keeps the raw byte.
  in[0] = 200;
  in[1] = 200;
  Message m{};
  ASSERT_TRUE(readPacket(0, in.data(), m));
  EXPECT_EQ(m.TTL, 65480);
  EXPECT_EQ(m.version, 65480);
  EXPECT_EQ(static_cast<uint8_t>(m.cTTL), 200);
}

TEST(Names, TwelveCharacterNameTravelsWithoutNul) {
  Message m = exampleMessage();
  setName(m.userEntries[0], "abcdefghijkl");
  setName(m.channelEntries[0], "#abcdefghijklmno");  // longer names keep their first 12
  Datagram out;
  writePacket(m, out);
  // With two links the names start at 24 + 2 * 4 = 32. The twelve-character user fills 32 to 43
  // with no NUL, and the channel, cut to twelve characters, follows at 44.
  EXPECT_EQ(std::memcmp(&out[32], "abcdefghijkl#abcdefghijk", 24), 0);
  Message back{};
  ASSERT_TRUE(readPacket(0, out.data(), back));
  EXPECT_EQ(slotText(back.userEntries[0]), "abcdefghijkl");
  EXPECT_EQ(slotText(back.channelEntries[0]), "#abcdefghijk");
}

TEST(Names, ToNameAndNameViewRoundTrip) {
  EXPECT_EQ(nameView(toName("bob")), "bob");
  EXPECT_EQ(nameView(toName("abcdefghijkl")), "abcdefghijkl");
  EXPECT_EQ(nameView(toName("abcdefghijklm")), "abcdefghijkl");
  EXPECT_EQ(nameView(toName("")), "");
}

struct CountsCase {
  const char* name;
  uint32_t links, users, channels;
  bool accepted;
};
void PrintTo(const CountsCase& c, std::ostream* os) {
  *os << c.name;
}

class Counts : public ::testing::TestWithParam<CountsCase> {};

// Counts come from the wire; any that would make the decoder read past byte 512 or fill more
// than 32 link slots refuse the datagram.
TEST_P(Counts, RefusedWhenTheyDoNotFit) {
  const CountsCase& c = GetParam();
  Datagram in = bytesOf(kExampleAdvertisement);
  // Offsets 12, 16 and 20 hold the link, user and channel counts; the 99 in numLinkEntries shows
  // that a refused datagram leaves the record as it was.
  put32(in, 12, c.links);
  put32(in, 16, c.users);
  put32(in, 20, c.channels);
  Message m{};
  m.numLinkEntries = 99;
  EXPECT_EQ(readPacket(0, in.data(), m), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(m.numLinkEntries, 99u) << "nothing of the lists is decoded";
  }
}

// After 24 header bytes, each link takes 4 bytes and each name 12. Thirty-three links fit in bytes
// but not in 32 slots. OneNameTooMany needs 24 + 124 + 372 = 520, 2 links and 40 names take
// exactly 512, and 41 users need 516. In 32-bit arithmetic 0x40000000 links times 4 wraps to 0,
// and each name count of 0x15555556 times 12 wraps to 8, so either would look as if it fit.
INSTANTIATE_TEST_SUITE_P(
    Limits, Counts,
    ::testing::Values(CountsCase{"ThirtyTwoLinksFit", 32, 0, 0, true},
                      CountsCase{"ThirtyThreeLinks", 33, 0, 0, false},
                      CountsCase{"FullDatagram", 31, 1, 29, true},  // 24 + 124 + 360 = 508
                      CountsCase{"OneNameTooMany", 31, 1, 30, false},
                      CountsCase{"ExactlyFiveHundredTwelve", 2, 20, 20, true},
                      CountsCase{"UsersPastTheEnd", 0, 41, 0, false},
                      CountsCase{"HugeUserCount", 0, 0xFFFFFFFF, 0, false},
                      CountsCase{"CountsThatWrapIn32Bits", 0, 0x15555556, 0x15555556, false},
                      CountsCase{"HugeLinkCount", 0x40000000, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(WritePacket, AdvertisementNeverOutgrowsItsDatagram) {
  Message m = exampleMessage();
  // Users are written before channels, so the cut falls on the channels: all 20 users and the
  // first 10 of the 20 channels.
  m.numLinkEntries = 31;
  m.numUserEntries = 20;
  m.numChannelEntries = 20;
  for (uint32_t i = 0; i < 20; ++i) {
    setName(m.userEntries[i], "u" + std::to_string(i));
    setName(m.channelEntries[i], "#c" + std::to_string(i));
  }
  Datagram out;
  writePacket(m, out);
  Message back{};
  ASSERT_TRUE(readPacket(0, out.data(), back)) << "the written counts must describe what fits";
  EXPECT_EQ(back.numLinkEntries, 31u);
  EXPECT_EQ(back.numUserEntries, 20u);
  EXPECT_EQ(back.numChannelEntries, 10u);  // (512 - 24 - 124) / 12 = 30 names in all
  EXPECT_EQ(slotText(back.channelEntries[9]), "#c9");
}

}  // namespace
