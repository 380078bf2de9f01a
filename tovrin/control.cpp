// Control connections from the node's chat server: accepting them, the read set of the control
// wait, cutting their byte streams into command lines, and sending reply lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lines.h"
#include "tovrin.h"

std::array<tcpClient, kMaxControlSlots> connections{};
int32_t tcpIndex = 0;

namespace {

constexpr uint32_t kLoopbackNet = 0x7F000000u;   // 127.0.0.0
constexpr uint32_t kLoopbackMask = 0xFF000000u;  // /8

// An accepted descriptor that is closed unless it is handed to a slot.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(int fd) : fd_(fd) {}
  ~AcceptedSocket() {
    if (fd_ >= 0) close(fd_);
  }
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The one place where a connection is turned away; the descriptor closes with `conn`.
void refuseConnection(const AcceptedSocket& conn, const char* reason) {
  if (argList.verbose == 1) {
    std::printf("Connection %d refused: %s\n", conn.get(), reason);
    std::fflush(stdout);
  }
}

bool validSlot(int32_t listNum) {
  return listNum >= 0 && listNum < kMaxControlSlots;
}

// select() may only be given descriptors below FD_SETSIZE.
bool fitsReadSet(int fd) {
  return fd >= 0 && fd < FD_SETSIZE;
}

int32_t freeSlot() {
  for (int32_t i = 0; i < kMaxControlSlots; ++i) {
    if (connections[i].usock == 0) return i;
  }
  return -1;
}

}  // namespace

bool isLocalControlPeer(uint32_t peerAddr, uint32_t ownAddr) {
  return peerAddr == ownAddr || (peerAddr & kLoopbackMask) == kLoopbackNet;
}

void buildConnectionList() {
  FD_ZERO(&socks);
  FD_SET(sock, &socks);
  for (int32_t i = 0; i < kMaxControlSlots; ++i) {
    const int fd = connections[i].usock;
    if (fd == 0) continue;
    if (!fitsReadSet(fd)) {
      close(fd);
      resetConnection(i);
      continue;
    }
    FD_SET(fd, &socks);
    if (fd > highSock) highSock = fd;
  }
}

void readSockets() {
  if (FD_ISSET(sock, &socks)) addConnection();
  for (int32_t i = 0; i < kMaxControlSlots; ++i) {
    const int fd = connections[i].usock;
    if (fd != 0 && fitsReadSet(fd) && FD_ISSET(fd, &socks)) recvData(i);
  }
}

void addConnection() {
  if (argList.verbose == 1) {
    std::printf("Connection Accepted\n");
    std::fflush(stdout);
  }
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  AcceptedSocket conn(accept(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength));
  if (conn.get() < 0) {
    // A peer may reset its connection before it is accepted; the daemon serves on.
    std::perror("addConnection failure");
    return;
  }
  if (!fitsReadSet(conn.get())) return refuseConnection(conn, "descriptor too high to wait on");
  if (peer.sin_family != AF_INET ||
      !isLocalControlPeer(ntohl(peer.sin_addr.s_addr), curr_node_config_entry->ipaddr)) {
    return refuseConnection(conn, "peer is not on this host");
  }
  const int32_t slot = freeSlot();
  if (slot < 0) return refuseConnection(conn, "all control slots taken");

  const int flags = fcntl(conn.get(), F_GETFL, 0);
  if (flags < 0) {
    std::perror("fcntl error");
    std::exit(1);
  }
  if (fcntl(conn.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    std::perror("another fcntl error");
    std::exit(1);
  }
  connections[slot].buffer.fill('\0');
  connections[slot].usock = conn.release();
  tcpIndex = slot;
}

void recvData(int32_t listNum) {
  if (!validSlot(listNum) || connections[listNum].usock == 0) return;
  tcpClient& client = connections[listNum];
  std::array<char, kLineBufferSize> input{};
  const ssize_t got = read(client.usock, input.data(), input.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // select() may report a socket ready that then has nothing to read.
    return;
  }
  if (got <= 0) {
    close(client.usock);
    resetConnection(listNum);
  } else {
    cutLines(client.buffer, std::string_view(input.data(), static_cast<size_t>(got)),
             [listNum](std::string_view line) {
               parseCmd(line, listNum);
               return connections[listNum].usock != 0;
             });
  }
  std::fflush(stdout);
}

int sendData(int32_t listNum, std::string_view theData) {
  if (!validSlot(listNum) || connections[listNum].usock == 0) return 0;
  return sendLine(connections[listNum].usock, theData) ? 1 : 0;
}

void resetConnection(int32_t listNum) {
  if (!validSlot(listNum)) return;
  connections[listNum].buffer.fill('\0');
  connections[listNum].usock = 0;
}

int shift(char* buf, const char* token) {
  if (token == nullptr || *token == '\0') return 0;
  int n = 0;
  // Front to back, so that `token` may lie further on inside `buf`.
  do {
    buf[n] = token[n];
  } while (token[n++] != '\0');
  return n;
}
