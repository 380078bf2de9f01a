// The chat server's fan-out of one channel message: a client of a full room says one line, and
// every other member's connection receives it. Each member is a socketpair whose far end is
// read back, so the time covers the whole path from the command to the bytes in every
// member's socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quellan.h"

namespace {

class FullRoom {
 public:
  explicit FullRoom(int members) {
    serverOptions.maxClients = members;
    sizeTables(members);
    setField(host.hostName, "bench");
    attach(0);
    setField(connections[0].nick, kDaemonNick);
    for (int i = 1; i <= members; ++i) {
      attach(i);
      const std::string nick = "m" + std::to_string(i);
      parseCmd("NICK " + nick, i);
      parseCmd("USER u h s :Member", i);
      parseCmd("JOIN #all", i);
      // Every join is told to every member: read away before their buffers fill.
      for (int m = 1; m <= i; ++m) drain(m);
    }
    for (int i = 0; i <= members; ++i) drain(i);
  }
  ~FullRoom() {
    for (std::size_t i = 0; i < far_.size(); ++i) {
      if (connections[i].sock != 0) close(connections[i].sock);
      close(far_[i]);
    }
    sizeTables(kDefaultClients);
    host = hostInfo{};
  }
  FullRoom(const FullRoom&) = delete;
  FullRoom& operator=(const FullRoom&) = delete;

  // Reads what entry `i` was sent; the number of bytes.
  std::size_t drain(int i) {
    std::size_t total = 0;
    char chunk[65536];
    for (;;) {
      const ssize_t got =
          recv(far_[static_cast<std::size_t>(i)], chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
    }
  }

 private:
  void attach(int entry) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    connections[entry] = ircClient{};
    // Non-blocking, as the server's accepted connections are.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    connections[entry].sock = ends[0];
    setField(connections[entry].ipAddr, "127.0.0.1");
    far_.push_back(ends[1]);
  }

  std::vector<int> far_;
};

void BM_channelFanOut(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  FullRoom room(members);
  const std::string line = "PRIVMSG #all :a line of ordinary length for a chat channel";
  std::size_t delivered = 0;
  for (auto _ : state) {
    parseCmd(line, 1);
    for (int i = 2; i <= members; ++i) delivered += room.drain(i);
    room.drain(0);
    // The daemon's answer to NEXTHOPS is not part of the fan-out: the request is let go.
    msgQueue.pending[msgQueue.head] = 0;
    msgQueue.head = msgQueue.tail;
  }
  state.counters["recipients"] = members - 1;
  state.counters["per_recipient"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (members - 1),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
// The smallest server's four clients, the 200 of the capacity test, and a thousand.
BENCHMARK(BM_channelFanOut)
    ->ArgName("members")
    ->Arg(4)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
