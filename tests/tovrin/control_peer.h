// The test's end of a control connection to the daemon.
#pragma once

#include <sys/socket.h>

#include <array>
#include <string>

namespace control_peer {

// Everything the peer of a control connection has received so far, without waiting.
inline std::string drain(int fd) {
  std::string got;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) got.append(buf.data(), n);
  return got;
}

}  // namespace control_peer
