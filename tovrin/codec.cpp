// Routing datagrams: 512 bytes, numbers big-endian, names in 12-byte fields.
#include <algorithm>
#include <cstring>

#include "tovrin.h"

namespace {

constexpr int kLinkSize = 4;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The version and TTL bytes are read as signed and widened: a byte of 200 becomes 65480.
uint16_t widenSigned(uint8_t byte) {
  return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(byte)));
}

// ACKs and dead-node notices end after the sequence number; everything else carries lists.
bool carriesLists(uint16_t type, uint8_t ttlByte) {
  return type != kTypeAck && ttlByte != 0;
}

uint64_t bytesNeeded(uint64_t links, uint64_t users, uint64_t channels) {
  return kHeaderSize + kLinkSize * links + kNameLength * (users + channels);
}

}  // namespace

Name toName(std::string_view text) {
  Name n{};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), kNameLength), n.begin());
  return n;
}

std::string_view nameView(const Name& n) {
  const auto end = std::find(n.begin(), n.end(), '\0');
  return {n.data(), static_cast<size_t>(end - n.begin())};
}

bool readPacket(uint32_t /*nodeID*/, const uint8_t* buffer, Message& rMessage) {
  rMessage.cVersion = static_cast<char>(buffer[0]);
  rMessage.version = widenSigned(buffer[0]);
  rMessage.cTTL = static_cast<char>(buffer[1]);
  rMessage.TTL = widenSigned(buffer[1]);
  rMessage.type = get16(buffer + 2);
  rMessage.nodeID = get32(buffer + 4);
  rMessage.seqnum = get32(buffer + 8);
  if (!carriesLists(rMessage.type, buffer[1])) return true;

  const uint32_t links = get32(buffer + 12);
  const uint32_t users = get32(buffer + 16);
  const uint32_t channels = get32(buffer + 20);
  // Counts come from the wire: refuse them before a single entry is read, so that nothing is
  // read past the datagram nor written past a slot of the record.
  if (links > kMaxNodes || bytesNeeded(links, users, channels) > kDatagramSize) return false;

  rMessage.numLinkEntries = links;
  rMessage.numUserEntries = users;
  rMessage.numChannelEntries = channels;
  const uint8_t* p = buffer + kHeaderSize;
  for (uint32_t i = 0; i < links; ++i, p += kLinkSize) rMessage.linkEntries[i] = get32(p);
  for (uint32_t i = 0; i < users; ++i, p += kNameLength) {
    rMessage.userEntries[i] = {};
    std::memcpy(rMessage.userEntries[i].data(), p, kNameLength);
  }
  for (uint32_t i = 0; i < channels; ++i, p += kNameLength) {
    rMessage.channelEntries[i] = {};
    std::memcpy(rMessage.channelEntries[i].data(), p, kNameLength);
  }
  return true;
}

void writePacket(const Message& m, Datagram& out) {
  out.fill(0);
  out[0] = static_cast<uint8_t>(m.cVersion);
  out[1] = static_cast<uint8_t>(m.cTTL);
  put16(&out[2], m.type);
  put32(&out[4], m.nodeID);
  put32(&out[8], m.seqnum);
  if (!carriesLists(m.type, out[1])) return;

  // An advertisement never outgrows its datagram: names that do not fit are left out and the
  // counts say what was written.
  const uint32_t links = std::min<uint32_t>(m.numLinkEntries, kMaxNodes);
  const uint32_t roomForNames = (kDatagramSize - bytesNeeded(links, 0, 0)) / kNameLength;
  const uint32_t users = std::min({m.numUserEntries, roomForNames, uint32_t{kMaxNames}});
  const uint32_t channels =
      std::min({m.numChannelEntries, roomForNames - users, uint32_t{kMaxNames}});
  put32(&out[12], links);
  put32(&out[16], users);
  put32(&out[20], channels);
  uint8_t* p = out.data() + kHeaderSize;
  for (uint32_t i = 0; i < links; ++i, p += kLinkSize) put32(p, m.linkEntries[i]);
  for (uint32_t i = 0; i < users; ++i, p += kNameLength)
    std::memcpy(p, m.userEntries[i].data(), kNameLength);
  for (uint32_t i = 0; i < channels; ++i, p += kNameLength)
    std::memcpy(p, m.channelEntries[i].data(), kNameLength);
}
