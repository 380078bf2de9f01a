#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "delivery.h"
#include "quellan.h"
#include "replies.h"

namespace {

// An unreachable next hop may hold the whole server for no longer than this.
constexpr int kConnectTimeoutMs = 2000;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool reportFailedForward(unsigned long nodeID, const char* reason) {
  fprintf(stderr, "forward to node %lu failed: %s\n", nodeID, reason);
  return false;
}

sockaddr_in addressOf(uint32_t hostOrderAddress, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  address.sin_port = htons(port);
  return address;
}

// The receiving server honours FORWARD only from a configured node's address, and an unbound
// socket leaves from whatever address the kernel picks (127.0.0.1 for every 127.0.0.N). The
// port is left to connect: a port bound before the destination is known cannot be shared with
// connections in TIME_WAIT.
bool bindToOwnAddress(int fd) {
  if (curr_node_config_entry == nullptr) return false;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
  const sockaddr_in own = addressOf(curr_node_config_entry->ipaddr, 0);
  return bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) == 0;
}

// Non-blocking, so that a next hop that does not answer costs a bounded wait rather than the
// kernel's minutes of SYN retries.
bool connectWithin(int fd, const sockaddr_in& peer, int timeoutMs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

bool isConfiguredAddress(uint32_t hostOrderAddress) {
  if (curr_node_config_entry != nullptr && curr_node_config_entry->ipaddr == hostOrderAddress) {
    return true;
  }
  for (int i = 0; i < neighbors && i < RT_MAX_CONFIG_LINES; ++i) {
    if (neighborNodes[i] != nullptr && neighborNodes[i]->ipaddr == hostOrderAddress) return true;
  }
  return false;
}

bool fromConfiguredNode(int listNum) {
  in_addr peer{};
  const std::string address(fieldView(connections[listNum].ipAddr));
  if (inet_pton(AF_INET, address.c_str(), &peer) != 1) return false;
  return isConfiguredAddress(ntohl(peer.s_addr));
}

}  // namespace

bool forwardMessage(unsigned long nodeID, unsigned long origin, std::string_view sender,
                    std::string_view target, std::string_view text) {
  const int neighbour = findNeighbor(nodeID);
  if (neighbour < 0 || neighborNodes[neighbour] == nullptr) {
    return reportFailedForward(nodeID, "not a neighbour");
  }
  const rt_config_entry_t& node = *neighborNodes[neighbour];
  const Socket link(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (link.fd() < 0) return reportFailedForward(nodeID, strerror(errno));
  if (!bindToOwnAddress(link.fd())) return reportFailedForward(nodeID, "cannot bind own address");
  if (!connectWithin(link.fd(), addressOf(node.ipaddr, node.irc_port), kConnectTimeoutMs)) {
    return reportFailedForward(nodeID, "cannot connect");
  }
  // A line too long for 511 characters loses the end of its text rather than its line end,
  // which the receiver needs to see a line at all.
  const std::string line =
      formatReply(control::kForward, {std::to_string(origin), sender, target, text});
  sendLine(link.fd(), line);
  return true;
}

void handleForward(WordReader& words, int listNum) {
  // Only a client entry has a peer address; the daemon link never forwards.
  if (listNum < 1 || listNum >= connectionCount() || !fromConfiguredNode(listNum)) {
    dropInput(listNum, "FORWARD from an address of no configured node");
    return;
  }
  const std::string_view origin = words.next();
  const std::string_view senderWord = words.next();
  const std::string_view keyword = words.next();
  const std::string_view targetWord = words.next();
  const std::string text = delivery::joinWords(words.rest());
  if (origin.empty() || senderWord.empty() || keyword.empty() || targetWord.empty() ||
      text.empty()) {
    dropInput(listNum, "FORWARD with words missing");
    return;
  }
  const std::string_view sender = senderWord.substr(1, kNickLength);
  const std::string_view target = targetWord.substr(0, kNickLength);

  if (delivery::isChannelName(target)) {
    const int room = checkChannel(target);
    if (room > 0) delivery::deliverToRoom(room, sender, target, text, listNum);
    delivery::askDaemon(listNum, formatReply(control::kNextHops, {origin, target}), target, text,
                        sender, origin);
    return;
  }
  const int recipient = delivery::findLocalUser(target);
  if (recipient != -1) {
    delivery::deliverToUser(recipient, sender, target, text);
    return;
  }
  delivery::askDaemon(listNum, formatReply(control::kNextHop, {target}), target, text, sender,
                      origin);
}
