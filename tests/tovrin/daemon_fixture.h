// A daemon's globals set up as one node on loopback, with UDP sockets of the test's own standing
// in for its neighbours, so that what the daemon sends can be read back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_state.h"
#include "tovrin.h"

namespace daemon_fixture {

using daemon_state::kLoopback;

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // Everything that is waiting. Loopback sends are delivered before sendto returns, so what the
  // daemon sent is here at once.
  std::vector<Datagram> drain() {
    std::vector<Datagram> got;
    Datagram d{};
    while (::recv(fd_, d.data(), d.size(), MSG_DONTWAIT) > 0) {
      got.push_back(d);
      d.fill(0);
    }
    return got;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Sent {
  uint16_t type;
  uint8_t ttl;
  uint32_t nodeID;
  uint32_t seqnum;
};

inline uint32_t get32(const Datagram& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}

inline Sent headerOf(const Datagram& d) {
  return {static_cast<uint16_t>((d[2] << 8) | d[3]), d[1], get32(d, 4), get32(d, 8)};
}

inline Datagram advertisement(uint32_t origin, uint32_t seqnum, std::vector<uint32_t> links,
                              std::vector<std::string> users = {}) {
  return daemon_state::advertisementDatagram(origin, seqnum, links, users, {});
}

inline Datagram ack(uint32_t from, uint32_t seqnum) {
  Message m{};
  m.cVersion = 1;
  m.cTTL = 120;
  m.type = kTypeAck;
  m.nodeID = from;
  m.seqnum = seqnum;
  Datagram d;
  writePacket(m, d);
  return d;
}

inline Datagram deadNotice(uint32_t dead) {
  Message m{};
  m.cVersion = 1;
  m.cTTL = 0;
  m.type = kTypeAdvertisement;
  m.nodeID = dead;
  Datagram d;
  writePacket(m, d);
  return d;
}

// Timers compare whole seconds. A test that must see a timer not yet due starts its steps early
// in a second of the clock, so that no second boundary falls among them.
inline void earlyInASecond() {
  constexpr long kHalfSecond = 500000;
  timeval now = currentTime();
  if (now.tv_usec >= kHalfSecond)
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 - now.tv_usec + 1000));
}

class DaemonTest : public ::testing::Test {
 protected:
  // This node `me` with the given neighbours, in that order, each a socket of the test's own.
  void configure(uint32_t me, const std::vector<uint32_t>& neighbourIds) {
    daemon_state::clearTables();
    daemon_state::useShortTimers();
    argList.nodeID = me;
    curr_nodeID = me;
    curr_node_config_file.size = 0;
    const auto addLine = daemon_state::addConfigLine;
    curr_node_config_entry = addLine(me, self_.port());
    neighbors = 0;
    neighborCut.fill(false);
    for (uint32_t id : neighbourIds) {
      auto& s = peers_[id];
      if (!s) s = std::make_unique<UdpSocket>();
      neighborNodes[neighbors++] = addLine(id, s->port());
    }
    udpSock = self_.fd();
  }

  UdpSocket& peer(uint32_t id) { return *peers_.at(id); }
  std::vector<Sent> sentTo(uint32_t id) {
    std::vector<Sent> out;
    for (const Datagram& d : peer(id).drain()) out.push_back(headerOf(d));
    return out;
  }
  void drainAll() {
    for (auto& [id, s] : peers_) s->drain();
  }
  void deliver(uint32_t from, const Datagram& d) { recvUdp(from, d.data()); }

  // Makes every queued copy look `seconds` older.
  static void ageQueue(time_t seconds) {
    for (uint32_t i = 0; i < lsaQ.size; ++i) lsaQ.timeSent[i].tv_sec -= seconds;
  }
  static void ageStored(uint32_t nodeID, time_t seconds) {
    const int32_t at = findLSA(nodeID);
    ASSERT_GE(at, 0);
    host.LSA[at].timeReceived.tv_sec -= seconds;
  }

  UdpSocket self_;
  std::map<uint32_t, std::unique_ptr<UdpSocket>> peers_;
};

inline bool operator==(const Sent& a, const Sent& b) {
  return a.type == b.type && a.ttl == b.ttl && a.nodeID == b.nodeID && a.seqnum == b.seqnum;
}
inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{type " << s.type << " ttl " << int(s.ttl) << " node " << s.nodeID << " seq "
            << s.seqnum << "}";
}

inline Sent advSent(uint32_t node, uint32_t seq) {
  return {kTypeAdvertisement, 120, node, seq};
}
inline Sent ackSent(uint32_t node, uint32_t seq) {
  return {kTypeAck, 120, node, seq};
}
inline Sent noticeSent(uint32_t node) {
  return {kTypeAdvertisement, 0, node, 0};
}

}  // namespace daemon_fixture
