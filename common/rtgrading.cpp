// Every routing datagram the daemon sends or receives passes through these two calls, so that a
// test build can watch or disturb the traffic in one place.
#include "rtlib.h"

ssize_t rt_sendto(int s, const void* msg, size_t len, int flags, const struct sockaddr* to,
                  socklen_t tolen) {
  return sendto(s, msg, len, flags, to, tolen);
}

ssize_t rt_recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from,
                    socklen_t* fromlen) {
  return recvfrom(s, buf, len, flags, from, fromlen);
}
