// Drives the routing daemon's input paths with arbitrary bytes, without its loop: the daemon's
// globals are set up as node 1 with neighbours 2, 3 and 4 on loopback. Used by the fuzz targets
// and by the unit test that replays their corpus and past crashes.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/tovrin/daemon_state.h"
#include "lines.h"
#include "tovrin.h"

namespace tovrin_driver {

constexpr std::array<uint32_t, 3> kNeighbours{2, 3, 4};
constexpr int32_t kSlot = 1;  // the control connection the input arrives on

// The daemon as it starts: no stored advertisements, nothing queued. Its routing socket is a
// UDP socket of its own that nobody reads, so what it sends goes nowhere and fails nothing.
inline void resetDaemon() {
  static const int routing = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    return fd;
  }();
  daemon_state::clearTables();
  channelList.clear();
  daemon_state::useShortTimers();
  argList.nodeID = 1;
  curr_nodeID = 1;
  curr_node_config_file.size = 0;
  // Port 9 (discard) on loopback: sends succeed or fail quietly, nothing answers.
  auto addLine = [](uint32_t id) { return daemon_state::addConfigLine(id, 9); };
  curr_node_config_entry = addLine(1);
  neighbors = 0;
  neighborCut.fill(false);
  for (uint32_t id : kNeighbours) neighborNodes[neighbors++] = addLine(id);
  udpSock = routing;
}

// Input: runs of one selector byte (which neighbour sends) and up to 512 bytes of datagram,
// padded with zeros as the receive path pads a short datagram.
inline void feedDatagrams(const uint8_t* data, size_t size) {
  resetDaemon();
  size_t at = 0;
  while (at < size) {
    const uint32_t sender = kNeighbours[data[at] % kNeighbours.size()];
    ++at;
    Datagram buf{};
    const size_t take = std::min<size_t>(size - at, buf.size());
    std::copy_n(data + at, take, buf.begin());
    at += take;
    recvUdp(sender, buf.data());
  }
  // What the chat server may ask about whatever the datagrams left behind.
  for (int32_t i = 0; i < host.lsaStored && i < kMaxNodes; ++i) {
    for (uint32_t c = 0; c < host.LSA[i].numChannelEntries && c < kMaxNames; ++c) {
      const auto& slot = host.LSA[i].channelEntries[c];
      buildChanTable(std::string_view(slot.data(), ::strnlen(slot.data(), slot.size())));
    }
  }
  checkLSAqueue();
  checkDeadNeighbors();
}

inline Datagram advertisementFrom(uint32_t origin, std::vector<uint32_t> links,
                                  std::vector<std::string> users,
                                  std::vector<std::string> channels) {
  return daemon_state::advertisementDatagram(origin, 1, links, users, channels);
}

// Control input on one connection, read in pieces of at most 512 bytes as the kernel may hand
// them over, on a daemon that knows two remote nodes with users and channels.
inline void feedControl(const uint8_t* data, size_t size) {
  resetDaemon();
  recvUdp(2, advertisementFrom(2, {1, 3}, {"bob", "twelvecharsx"}, {"#room", "#other"}).data());
  recvUdp(3, advertisementFrom(3, {1, 2}, {"carol"}, {"#room"}).data());
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) return;
  for (auto& c : connections) c = tcpClient{};
  connections[kSlot].usock = ends[0];
  std::vector<char> replies(65536);
  size_t at = 0;
  while (at < size && connections[kSlot].usock != 0) {
    const size_t take = std::min<size_t>(size - at, kLineBufferSize);
    if (::write(ends[1], data + at, take) != static_cast<ssize_t>(take)) break;
    at += take;
    recvData(kSlot);
    while (::read(ends[1], replies.data(), replies.size()) > 0) {
    }
  }
  if (connections[kSlot].usock != 0) ::close(connections[kSlot].usock);
  connections[kSlot] = tcpClient{};
  ::close(ends[1]);
}

}  // namespace tovrin_driver
