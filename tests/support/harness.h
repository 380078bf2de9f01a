// Test support for the end-to-end tests: real processes, loopback addresses of the test's own,
// sockets that speak the programs' protocols, and waits with deadlines instead of sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& done, Millis timeout = 5000ms);

// One node line of a configuration file.
struct NodeSpec {
  uint32_t id;
  std::string host;  // dotted quad, 127.x.y.z
  uint16_t routing_port;
  uint16_t local_port;
  uint16_t irc_port;
};

// A network of nodes on loopback addresses that no other running test uses: each node on its
// own 127.a.b.N (N = position + 1 in `ids`). The block 127.a.b is claimed with a lock file for
// the network's life, so tests running in parallel never share an address. Ports are picked
// free on that address (UDP for routing, TCP for local and IRC), below the kernel's ephemeral
// range so that no outgoing connection takes one before the program binds it. Files are
// written to a temporary directory removed with the object.
class TestNetwork {
 public:
  explicit TestNetwork(const std::vector<uint32_t>& ids);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  const NodeSpec& node(uint32_t id) const;
  // Configuration file for `self` listing itself and `neighbours` (in that order); returns its
  // path. With no neighbours given, lists only itself.
  std::string writeConfig(uint32_t self, const std::vector<uint32_t>& neighbours);
  // Writes `content` verbatim into a file of the network's directory; returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const;
  // The configuration line of one node ("id host routing local irc").
  std::string configLine(uint32_t id) const;
  const std::string& dir() const { return dir_; }

 private:
  std::map<uint32_t, NodeSpec> nodes_;
  std::string dir_;
  int lockFd_ = -1;  // lock on the 127.a.b block, held while the network lives
};

// A program under test, started with fork and exec. Its standard input is /dev/null, its
// standard output and error go to files; it dies with the test process (parent-death signal),
// and is killed (SIGKILL) and reaped when the object goes. If the test has failed by then, the
// program's output is printed to standard error.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  void signal(int sig);
  void kill();  // SIGKILL and reap
  // Waits for the exit; the exit status (0-255), or -1 if it did not exit in time or was killed
  // by a signal.
  int waitExit(Millis timeout = 5000ms);
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  bool waitForOut(std::string_view needle, Millis timeout = 5000ms) const;
  bool waitForErr(std::string_view needle, Millis timeout = 5000ms) const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string dir_, name_, outPath_, errPath_;
};

// Starts tovrin for `self` of `net` with `-i self -c <config>` and extra options; neighbours as
// given (the file is written as <self>.conf in the network's directory). Waits until its control
// port is listening, or the program has exited. Readiness is read from the kernel's table of
// listening sockets, not by connecting: a probe connection would hold one of tovrin's control
// slots (and, for quellan, one of its four client entries) until the program read its close.
std::unique_ptr<Process> startTovrin(TestNetwork& net, uint32_t self,
                                     const std::vector<uint32_t>& neighbours,
                                     const std::vector<std::string>& options = {"-a", "1", "-n",
                                                                                "3", "-r", "1"});
// Starts quellan for `self` (node ID and config first, then options); waits until its IRC port
// is listening, found the same way, or returns the process as it is if it exits. Its daemon
// must be running first.
std::unique_ptr<Process> startQuellan(TestNetwork& net, uint32_t self,
                                      const std::vector<uint32_t>& neighbours,
                                      const std::vector<std::string>& options = {});
// Whether the kernel's TCP table at `tablePath` (a /proc/.../net/tcp) lists a socket listening
// on `address` (as stored in in_addr) and `port`.
bool listedAsListening(const std::string& tablePath, uint32_t address, uint16_t port);

// A TCP connection that speaks in lines.
class LineClient {
 public:
  LineClient() = default;
  explicit LineClient(int fd) : fd_(fd) {}  // takes an accepted socket
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;

  // Connects (from `fromHost` if given: the socket is bound to that address first, its port
  // left to the kernel), retrying a refused connect until the timeout; false if not connected.
  bool connect(const std::string& host, uint16_t port, Millis timeout = 3000ms,
               const std::string& fromHost = "");
  bool connected() const { return fd_ >= 0; }
  void sendRaw(std::string_view bytes);
  void sendLine(std::string_view text);  // text and CR LF
  // The next line without its CR LF, or nothing if none came in time.
  std::optional<std::string> readLine(Millis timeout = 3000ms);
  // Lines until `count` were read or the timeout passed.
  std::vector<std::string> readLines(size_t count, Millis timeout = 3000ms);
  // True if no line arrives within `quiet` (use sparingly: for "nothing was sent").
  bool silentFor(Millis quiet = 300ms);
  // True if the peer closed the connection within the timeout (pending lines are discarded).
  bool waitClosed(Millis timeout = 3000ms);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A TCP listener standing in for a program: accepts connections and reads their lines.
class LineServer {
 public:
  LineServer(const std::string& host, uint16_t port);
  ~LineServer();
  bool listening() const { return fd_ >= 0; }
  // The next accepted connection, or nothing in time.
  std::optional<LineClient> accept(Millis timeout = 3000ms);

 private:
  int fd_ = -1;
};

// A UDP socket bound to an address and port: a fake neighbour daemon.
class UdpPeer {
 public:
  UdpPeer(const std::string& host, uint16_t port);
  ~UdpPeer();
  bool bound() const { return fd_ >= 0; }
  void sendTo(const std::string& host, uint16_t port, const std::vector<uint8_t>& bytes);
  // The next datagram (up to 2048 bytes), or nothing in time.
  std::optional<std::vector<uint8_t>> receive(Millis timeout = 3000ms);
  // Datagrams until `match` accepts one (returned) or the timeout passes.
  std::optional<std::vector<uint8_t>> receiveMatching(
      const std::function<bool(const std::vector<uint8_t>&)>& match, Millis timeout = 3000ms);

 private:
  int fd_ = -1;
};

// Routing datagrams built and read independently of the daemon's codec.
struct Datagram {
  uint8_t version = 1;
  uint8_t ttl = 120;
  uint16_t type = 0;
  uint32_t nodeID = 0;
  uint32_t seqnum = 0;
  std::vector<uint32_t> links;
  std::vector<std::string> users;
  std::vector<std::string> channels;

  std::vector<uint8_t> encode() const;  // 512 bytes
  static Datagram decode(const std::vector<uint8_t>& bytes);
  bool isAck() const { return type != 0; }
  bool isDeadNotice() const { return type == 0 && ttl == 0; }
  bool isAdvertisement() const { return type == 0 && ttl != 0; }
};
std::vector<uint8_t> ackBytes(uint32_t nodeID, uint32_t seqnum);
std::vector<uint8_t> deadNoticeBytes(uint32_t nodeID);

}  // namespace harness
