// A full advertisement: 8 links and as many names as the 512 bytes hold.
#include <benchmark/benchmark.h>

#include "topology.h"

namespace {

constexpr uint32_t kLinks = 8;
// The bytes left after the header and 4 bytes per link, divided by the fixed name length, give how
// many names fill the datagram.
constexpr uint32_t kNames = (kDatagramSize - kHeaderSize - 4 * kLinks) / kNameLength;

Message fullAdvertisement() {
  static Message m{};
  m.cVersion = 1;
  m.version = 1;
  m.cTTL = 32;
  m.TTL = 32;
  m.type = kTypeAdvertisement;
  m.nodeID = 7;
  m.seqnum = 123456;
  m.numLinkEntries = kLinks;
  for (uint32_t i = 0; i < kLinks; ++i) m.linkEntries[i] = i + 1;
  // The names are split between users and channels, with channels taking the odd one when kNames
  // is odd.
  m.numUserEntries = kNames / 2;
  m.numChannelEntries = kNames - kNames / 2;
  for (uint32_t i = 0; i < kNames; ++i) {
    auto& slot = i < kNames / 2 ? m.userEntries[i] : m.channelEntries[i - kNames / 2];
    // Numbering from 100000 gives every name the same length.
    topology::putName(slot, "name" + std::to_string(100000 + i));
  }
  return m;
}

void BM_writePacket(benchmark::State& state) {
  static const Message m = fullAdvertisement();
  Datagram out{};
  for (auto _ : state) {
    writePacket(m, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagramSize);
}

void BM_readPacket(benchmark::State& state) {
  static const Message m = fullAdvertisement();
  Datagram in{};
  writePacket(m, in);
  static Message decoded{};
  bool ok = true;
  for (auto _ : state) {
    // `ok` is folded across iterations, so one failed decode in any iteration fails the whole run.
    ok = readPacket(7, in.data(), decoded) && ok;
    benchmark::DoNotOptimize(decoded);
  }
  // Checks that the last decode recovered every name.
  if (!ok || decoded.numUserEntries + decoded.numChannelEntries != kNames)
    state.SkipWithError("the full datagram did not decode whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagramSize);
}

BENCHMARK(BM_writePacket);
BENCHMARK(BM_readPacket);

}  // namespace
