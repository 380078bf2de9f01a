// Every forwarded message arrives on a TCP connection of its own. While the chat server is busy
// (blocked in its own forward, or waiting on a resolver), the kernel must still take a burst of
// such connections: a SYN dropped from a full queue costs the sender a second-long
// retransmission during which that whole server stands still.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "chat_node.h"

namespace chat {
namespace {

class Connecting {
 public:
  Connecting(const std::string& host, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    started_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 ||
               errno == EINPROGRESS;
  }
  ~Connecting() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;
  bool started() const { return started_; }
  // The handshake is complete: the kernel has queued the connection for accept.
  bool established() const {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

 private:
  int fd_ = -1;
  bool started_ = false;
};

struct BurstCase {
  const char* name;
  int connections;
};
void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class ListenQueue : public ChatNode, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ListenQueue, BurstIsTakenWhileTheServerIsStopped) {
  server_->signal(SIGSTOP);
  std::vector<std::unique_ptr<Connecting>> burst;
  for (int i = 0; i < GetParam().connections; ++i) {
    burst.push_back(std::make_unique<Connecting>(node().host, node().irc_port));
    ASSERT_TRUE(burst.back()->started());
  }
  int established = 0;
  waitFor([&] {
    established = 0;
    for (const auto& c : burst) established += c->established() ? 1 : 0;
    return established == GetParam().connections;
  });
  server_->signal(SIGCONT);
  EXPECT_EQ(established, GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Bursts, ListenQueue,
                         ::testing::Values(BurstCase{"eight", 8}, BurstCase{"sixty_four", 64},
                                           BurstCase{"two_hundred", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
