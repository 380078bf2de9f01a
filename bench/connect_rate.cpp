// What one connection per message allows on this machine: one process connects, sends one
// line and closes, as fast as it can, to a listener in a second process that accepts, reads to
// the end and closes. Counts connections made and connects that failed, by error; the closing
// side (the sender, as in forwarding) keeps each port in TIME_WAIT.
//   connect_rate [seconds] [from-address] [to-address]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr char kLine[] = "FORWARD 1 :alice PRIVMSG bob hello there\r\n";

sockaddr_in address(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

[[noreturn]] void acceptForever(int listener) {
  char buf[512];
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const char* from = argc > 2 ? argv[2] : "127.0.0.1";
  const char* to = argc > 3 ? argv[3] : "127.0.0.2";
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where = address(to, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, 4096) != 0) {
    std::perror("listener");
    return 1;
  }
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  const pid_t child = fork();
  if (child == 0) acceptForever(listener);
  close(listener);

  const sockaddr_in source = address(from, 0);
  std::map<std::string, long> failures;
  long made = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      ++failures[std::strerror(errno)];
      continue;
    }
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      ++failures[std::strerror(errno)];
    } else {
      send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
      ++made;
    }
    close(fd);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  long failed = 0;
  for (const auto& [reason, count] : failures) failed += count;
  std::printf("{\"connections\": %ld, \"seconds\": %.3f, \"per_second\": %.0f, \"failed\": %ld",
              made, took, made / took, failed);
  for (const auto& [reason, count] : failures) std::printf(", \"%s\": %ld", reason.c_str(), count);
  std::printf("}\n");
  return 0;
}
