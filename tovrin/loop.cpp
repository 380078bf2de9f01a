// Start-up, the event loop and its timers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tovrin.h"

routingNode host;
rt_args_t argList;
uint32_t curr_nodeID;
rt_config_file_t curr_node_config_file;
rt_config_entry_t* curr_node_config_entry;
std::array<rt_config_entry_t*, kMaxNodes> neighborNodes;
int32_t neighbors;
int sock = -1;
int udpSock = -1;
fd_set socks;
int highSock;
timeval lsaTransmit;
lsaQueue lsaQ;
RTable routingTable;

namespace {

constexpr int kListenBacklog = 512;
constexpr int64_t kMicrosPerSecond = 1000000;

// Owns the daemon's two sockets for the life of the process.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void resetState() {
  lsaQ.size = 0;
  host.numUsers = 0;
  host.numChannel = 0;
  host.lsaStored = 0;
  host.seqnum = 0;
  channelList.clear();
}

// The configuration's other lines are the neighbours; if this node's ID stands on several
// lines the last one is this node and none of them is a neighbour.
void splitConfiguration() {
  curr_nodeID = argList.nodeID;
  curr_node_config_file = argList.config_file;
  curr_node_config_entry = nullptr;
  neighbors = 0;
  const int size = std::clamp(curr_node_config_file.size, 0, RT_MAX_CONFIG_LINES);
  for (int i = 0; i < size; ++i) {
    rt_config_entry_t& entry = curr_node_config_file.entries[i];
    if (entry.nodeID == curr_nodeID)
      curr_node_config_entry = &entry;
    else
      neighborNodes[neighbors++] = &entry;
  }
  if (curr_node_config_entry == nullptr) {
    std::printf("Invalid NodeID\n");
    std::exit(1);
  }
}

sockaddr_in ownAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(curr_node_config_entry->ipaddr);
  addr.sin_port = htons(port);
  return addr;
}

void openSockets() {
  const sockaddr_in tcpAddr = ownAddress(curr_node_config_entry->local_port);
  const sockaddr_in udpAddr = ownAddress(curr_node_config_entry->routing_port);
  if (argList.verbose == 1) {
    std::printf("TCP Listening on: %d\n", curr_node_config_entry->local_port);
    std::printf("UDP Listening on: %d\n", curr_node_config_entry->routing_port);
    std::fflush(stdout);
  }
  static const Descriptor tcp(::socket(AF_INET, SOCK_STREAM, 0));
  if (tcp.get() < 0) fail("tcp socket error");
  static const Descriptor udp(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (udp.get() < 0) fail("udp socket error");
  sock = tcp.get();
  udpSock = udp.get();

  const int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0) fail("fcntl error");
  if (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) std::perror("error setting TCP non blocking");
  if (::fcntl(udpSock, F_SETFL, flags | O_NONBLOCK) < 0)
    std::perror("error setting UDP non blocking");
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&tcpAddr), sizeof tcpAddr) < 0)
    fail("bad binding of TCP socket");
  if (::bind(udpSock, reinterpret_cast<const sockaddr*>(&udpAddr), sizeof udpAddr) < 0)
    fail("bad binding of UDP socket");
  ::listen(sock, kListenBacklog);
  highSock = sock;
  host.numChannel = 0;
  for (tcpClient& c : connections) c.usock = 0;
}

void runTimers() {
  checkLSAtransmit();
  checkDeadNeighbors();
  checkLSAqueue();
}

// The sender is the last neighbour listed under the datagram's source address and port.
int32_t identifySender(const sockaddr_in& from) {
  const uint32_t ipaddr = ntohl(from.sin_addr.s_addr);
  const uint16_t port = ntohs(from.sin_port);
  int32_t found = -1;
  for (int32_t i = 0; i < neighbors; ++i)
    if (neighborNodes[i]->ipaddr == ipaddr && neighborNodes[i]->routing_port == port) found = i;
  return found;
}

void receiveDatagram() {
  // A longer datagram is cut to 512 bytes; a shorter one is followed by zeros.
  Datagram buf{};
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const ssize_t got =
      rt_recvfrom(udpSock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (got <= 0) return;
  const int32_t sender = identifySender(from);
  if (sender < 0) return;  // datagrams from outside the configured neighbours get no answer
  recvUdp(neighborNodes[sender]->nodeID, buf.data());
}

bool controlSocketReady(int ready, bool udpReady) {
  return ready - (udpReady ? 1 : 0) > 0;
}

// One pass: timers, then a single wait on the control sockets and the routing socket that
// lasts until input arrives or the nearest timer falls due.
void runPass() {
  runTimers();
  buildConnectionList();
  FD_SET(udpSock, &socks);
  const int maxFd = std::max(highSock, udpSock);
  const int64_t wait = microsecondsToNextTimer();
  timeval timeout{static_cast<time_t>(wait / kMicrosPerSecond),
                  static_cast<suseconds_t>(wait % kMicrosPerSecond)};
  const int ready = ::select(maxFd + 1, &socks, nullptr, nullptr, &timeout);
  if (ready < 0) {
    if (errno == EINTR) return;
    fail("select error");
  }
  const bool udpReady = ready > 0 && FD_ISSET(udpSock, &socks);
  FD_CLR(udpSock, &socks);
  if (controlSocketReady(ready, udpReady)) readSockets();
  if (udpReady) receiveDatagram();
  std::fflush(stdout);
}

}  // namespace

timeval currentTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return now;
}

uint32_t secondsBetween(const timeval& then, const timeval& now) {
  return static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(then.tv_sec);
}

// A check "whole seconds since t >= x" becomes true when the clock's seconds reach t + x, so
// each timer is due at the start of that second.
int64_t microsecondsToNextTimer() {
  int64_t due = static_cast<int64_t>(lsaTransmit.tv_sec) + argList.advertisement_cycle_time;
  for (int32_t i = 0; i < neighbors && i < kMaxNodes; ++i) {
    const int32_t at = findLSA(neighborNodes[i]->nodeID);
    if (at >= 0 && !neighborCut[i])
      due = std::min<int64_t>(due, host.LSA[at].timeReceived.tv_sec + argList.neighbor_timeout);
  }
  for (uint32_t i = 0; i < lsaQ.size; ++i)
    due = std::min<int64_t>(due, lsaQ.timeSent[i].tv_sec + argList.retransmission_timeout + 1);
  const timeval now = currentTime();
  const int64_t wait = (due - now.tv_sec) * kMicrosPerSecond - now.tv_usec;
  return std::max<int64_t>(wait, 0);
}

void checkLSAtransmit() {
  if (secondsBetween(lsaTransmit, currentTime()) < argList.advertisement_cycle_time) return;
  sendUpdate();
  lsaTransmit = currentTime();
}

void beginServer() {
  // A peer that closes its control connection must not take the daemon down with it.
  std::signal(SIGPIPE, SIG_IGN);
  resetState();
  splitConfiguration();
  openSockets();
  sendUpdate();
  lsaTransmit = currentTime();
  for (;;) runPass();
}
