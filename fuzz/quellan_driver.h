// Drives the chat server's input paths with arbitrary bytes, without its loop: entry 0 is the
// daemon link and entries 1 to 3 are clients, each a socketpair whose far end the driver writes.
// Node 1 has one neighbour, node 2, whose chat server refuses connections. Used by the fuzz
// target and by the unit test that replays its corpus and past crashes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quellan.h"

namespace quellan_driver {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kEntries = 4;

// A TCP port on loopback that is bound but never listens: a connect to it is refused at once.
inline uint16_t refusingPort() {
  static const uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }();
  return port;
}

class Server {
 public:
  Server() {
    for (auto& c : connections) c = ircClient{};
    for (auto& r : rooms) r = chatRoom{};
    host = hostInfo{};
    setField(host.hostName, "srv");
    msgQueue.head = 0;
    msgQueue.tail = 0;
    argList = rt_args_t{};
    curr_nodeID = 1;
    curr_node_config_file.size = 2;
    curr_node_config_file.entries[0] = {1, kLoopback, 0, 0, refusingPort()};
    curr_node_config_file.entries[1] = {2, kLoopback, 0, 0, refusingPort()};
    curr_node_config_entry = &curr_node_config_file.entries[0];
    neighborNodes.fill(nullptr);
    neighborNodes[0] = &curr_node_config_file.entries[1];
    neighbors = 1;
    for (int e = 0; e < kEntries; ++e) attach(e);
    setField(connections[0].nick, kDaemonNick);
  }
  ~Server() {
    for (int e = 0; e < kEntries; ++e) {
      if (connections[e].sock != 0) ::close(connections[e].sock);
      connections[e] = ircClient{};
      if (far_[e] >= 0) ::close(far_[e]);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Entries 1 and 2 come from a configured node's address (FORWARD is taken from them), entry 3
  // from an address that is not one, and that has no name to look up.
  void attach(int entry) {
    if (far_[entry] >= 0) ::close(far_[entry]);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) return;
    connections[entry] = ircClient{};
    connections[entry].sock = ends[0];
    setField(connections[entry].ipAddr, entry == 3 ? "none" : "127.0.0.1");
    far_[entry] = ends[1];
  }

  // One read of the entry's input; an entry that was closed gets a new connection first.
  void deliver(int entry, const uint8_t* bytes, size_t size) {
    if (connections[entry].sock == 0) {
      attach(entry);
      if (entry == 0) setField(connections[0].nick, kDaemonNick);
    }
    if (size == 0 || ::write(far_[entry], bytes, size) != static_cast<ssize_t>(size)) return;
    recvData(entry);
    drain();
  }

 private:
  void drain() {
    std::array<char, 4096> sink;
    for (int e = 0; e < kEntries; ++e) {
      if (far_[e] < 0) continue;
      while (::read(far_[e], sink.data(), sink.size()) > 0) {
      }
    }
  }

  std::array<int, kEntries> far_{-1, -1, -1, -1};
};

// Input: records of a selector byte (entry = byte % 4), a length byte (0 to 255) and that many
// bytes, read by the server in one read.
inline void feedCommands(const uint8_t* data, size_t size) {
  Server server;
  size_t at = 0;
  while (at + 2 <= size) {
    const int entry = data[at] % kEntries;
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    server.deliver(entry, data + at, length);
    at += length;
  }
}

}  // namespace quellan_driver
