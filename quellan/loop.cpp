#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quellan.h"
#include "replies.h"

uint32_t curr_nodeID = 0;
rt_config_file_t curr_node_config_file{};
rt_config_entry_t* curr_node_config_entry = nullptr;
std::array<rt_config_entry_t*, RT_MAX_CONFIG_LINES> neighborNodes{};
int neighbors = 0;
rt_args_t argList{};
int dSock = -1;
int sock = -1;
hostInfo host{};

namespace {

constexpr int kListenBacklog = 512;

using Clock = std::chrono::steady_clock;
constexpr auto kReconnectInterval = std::chrono::seconds(2);
constexpr auto kLoopWait = std::chrono::seconds(1);

// A descriptor owned while a connection to the daemon is being made.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

enum class DaemonLink { kUp, kDown, kConnecting };

DaemonLink linkState = DaemonLink::kUp;
UniqueFd pendingLink;
Clock::time_point nextAttempt{};
Clock::time_point attemptGivenUp{};

sockaddr_in daemonAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(curr_node_config_entry->ipaddr);
  address.sin_port = htons(curr_node_config_entry->local_port);
  return address;
}

void attachDaemonLink(int fd) {
  dSock = fd;
  ircClient& entry = connections[0];
  entry = ircClient{};
  entry.sock = fd;
  setField(entry.nick, kDaemonNick);
}

// A restarted daemon starts with empty tables: it must learn again every nick and room that
// this server hosts, or the rest of the network loses them.
void reregisterWithDaemon() {
  int users = 0;
  for (int i = 1; i < connectionCount(); ++i) {
    if (connections[i].sock != 0 && connections[i].registered == 1) {
      sendData(0, formatReply(control::kAddUser, {fieldView(connections[i].nick)}));
      ++users;
    }
  }
  for (int r = 1; r <= host.numRooms; ++r) {
    sendData(0, formatReply(control::kAddChan, {fieldView(rooms[r].name)}));
  }
  fprintf(stderr, "daemon link is back: %d users and %d channels registered again\n", users,
          host.numRooms);
}

void linkEstablished() {
  const int fd = pendingLink.release();
  // Lines to the daemon are sent whole, as on the first link.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  attachDaemonLink(fd);
  linkState = DaemonLink::kUp;
  reregisterWithDaemon();
}

void retryLater() {
  pendingLink.reset();
  linkState = DaemonLink::kDown;
  nextAttempt = Clock::now() + kReconnectInterval;
}

// Starts a connection to the daemon without waiting for it: clients are served meanwhile.
void startReconnect() {
  pendingLink = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  if (!pendingLink.valid()) return retryLater();
  const int flags = fcntl(pendingLink.get(), F_GETFL);
  if (flags < 0 || fcntl(pendingLink.get(), F_SETFL, flags | O_NONBLOCK) < 0) return retryLater();
  const sockaddr_in address = daemonAddress();
  if (connect(pendingLink.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
      0) {
    return linkEstablished();
  }
  if (errno != EINPROGRESS) return retryLater();
  linkState = DaemonLink::kConnecting;
  attemptGivenUp = Clock::now() + kReconnectInterval;
}

void finishReconnect() {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(pendingLink.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
    return retryLater();
  }
  linkEstablished();
}

void daemonLinkLost() {
  dSock = -1;
  linkState = DaemonLink::kDown;
  nextAttempt = Clock::now();
  fprintf(stderr, "daemon link closed: serving local clients, reconnecting\n");
  failWaitingRequests();
}

void connectToDaemon() {
  dSock = socket(AF_INET, SOCK_STREAM, 0);
  if (dSock < 0) {
    perror("daemon socket error");
    exit(1);
  }
  const sockaddr_in address = daemonAddress();
  if (connect(dSock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
    perror("daemon socket connecting error");
    close(dSock);
    exit(1);
  }
}

void openListener() {
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    perror("socket error");
    exit(1);
  }
  const int reuse = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    perror("fcntl error");
    exit(1);
  }
  if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) perror("another fcntl error");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(curr_node_config_entry->ipaddr);
  address.sin_port = htons(curr_node_config_entry->irc_port);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
    perror("bad binding of socket");
    exit(1);
  }
  // Each forwarded message arrives on a connection of its own: with a queue of 5, a burst
  // of forwards overflows it, the kernel drops the next SYN and the sending server waits a
  // whole second for its retransmission, with every client of that server waiting too.
  listen(sock, kListenBacklog);
}

int millisUntil(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  // Rounded up, so that a wait never ends just before its deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// What one wait watches: the listener, every client entry in use (with the serial of the
// connection that holds it), the daemon link, a reconnection in progress. poll, not select: a
// thousand clients take descriptors beyond select's FD_SETSIZE.
struct Watched {
  std::vector<pollfd> fds;
  std::vector<int> entry;        // connection index of fds[k], -1 for the others
  std::vector<uint64_t> serial;  // that entry's serial when the wait began
  int daemonAt = -1;
  int pendingAt = -1;
};

Watched watched;

void watch(int fd, short events, int entry, uint64_t serial) {
  watched.fds.push_back(pollfd{fd, events, 0});
  watched.entry.push_back(entry);
  watched.serial.push_back(serial);
}

bool readyAt(int at, short events) {
  return at >= 0 && (watched.fds[static_cast<std::size_t>(at)].revents & events) != 0;
}

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

// The one wait of a turn: clients, the listener and the daemon link together, so that a daemon
// answer is read as soon as it arrives.
int waitForInput() {
  Clock::time_point deadline = Clock::now() + kLoopWait;
  if (linkState == DaemonLink::kUp && dSock >= 0) {
    watched.daemonAt = static_cast<int>(watched.fds.size());
    watch(dSock, POLLIN, -1, 0);
  }
  if (linkState == DaemonLink::kConnecting) {
    watched.pendingAt = static_cast<int>(watched.fds.size());
    watch(pendingLink.get(), POLLOUT, -1, 0);
    if (attemptGivenUp < deadline) deadline = attemptGivenUp;
  } else if (linkState == DaemonLink::kDown && nextAttempt < deadline) {
    deadline = nextAttempt;
  }
  return poll(watched.fds.data(), watched.fds.size(), millisUntil(deadline));
}

void tendDaemonLink() {
  if (linkState == DaemonLink::kConnecting) {
    if (readyAt(watched.pendingAt, POLLOUT | POLLERR | POLLHUP)) {
      finishReconnect();
    } else if (Clock::now() >= attemptGivenUp) {
      retryLater();
    }
  } else if (linkState == DaemonLink::kDown && Clock::now() >= nextAttempt) {
    startReconnect();
  }
}

}  // namespace

bool daemonLinkUp() {
  return linkState == DaemonLink::kUp;
}

void buildConnectionList() {
  watched.fds.clear();
  watched.entry.clear();
  watched.serial.clear();
  watched.daemonAt = -1;
  watched.pendingAt = -1;
  watch(sock, POLLIN, -1, 0);
  for (int i = 1; i < connectionCount(); ++i) {
    if (connections[i].sock != 0) watch(connections[i].sock, POLLIN, i, connections[i].serial);
  }
}

void readSockets() {
  if (readyAt(0, POLLIN)) addConnection();
  for (std::size_t k = 1; k < watched.fds.size(); ++k) {
    const int i = watched.entry[k];
    if (i < 1 || !readyAt(static_cast<int>(k), kReadable)) continue;
    // An entry reset or refilled during this turn was not the one found ready.
    if (connections[i].sock != 0 && connections[i].serial == watched.serial[k]) recvData(i);
  }
}

void readDaemon() {
  if (linkState != DaemonLink::kUp || dSock < 0 || !readyAt(watched.daemonAt, kReadable)) return;
  recvData(0);
  if (connections[0].sock == 0) daemonLinkLost();
}

void beginServer() {
  // A client that has gone must cost at most the line sent to it.
  signal(SIGPIPE, SIG_IGN);
  if (gethostname(host.hostName.data(), host.hostName.size() - 1) != 0) {
    printf("Error getting local hostname\n");
    exit(255);
  }
  printf("Local host name: %s\n", host.hostName.data());
  msgQueue.tail = 0;
  msgQueue.head = 0;

  connectToDaemon();
  if (argList.verbose == 1) {
    printf("Server connected to daemon on local port %d\n", curr_node_config_entry->local_port);
  }
  fflush(stdout);
  openListener();

  host.numRooms = 0;
  sizeTables(serverOptions.maxClients);
  attachDaemonLink(dSock);
  linkState = DaemonLink::kUp;

  for (;;) {
    buildConnectionList();
    const int ready = waitForInput();
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("select error");
      exit(1);
    }
    if (ready > 0) {
      readSockets();
      readDaemon();
    }
    tendDaemonLink();
    checkAdvertisementRoom();
    fflush(stdout);
  }
}
