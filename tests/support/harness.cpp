/*
 * Runs the programs under test as child processes and talks to them over real loopback sockets,
 * with waits bounded by deadlines. TestNetwork claims a private 127.a.b block through a file lock,
 * picks free ports and writes configuration files. The start functions launch a Process on such a
 * file and wait until the kernel lists its listening port. LineClient, LineServer and UdpPeer
 * stand in for clients and neighbours, and Datagram builds and reads routing datagrams byte by
 * byte for UdpPeer to send and check.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
// Sleep between checks in waitFor and between connect retries in LineClient::connect.
constexpr Millis kPollStep = 5ms;
// Every encoded datagram is this long, padded with zeros; after the 24-byte header that leaves 488
// bytes, room for 122 links or 40 names.
constexpr std::size_t kDatagramSize = 512;
constexpr std::size_t kNameField = 12;
// Version, TTL, type, node ID, sequence number and three counts: 1 + 1 + 2 + 4 + 4 + 3 × 4 = 24
// bytes.
constexpr std::size_t kHeaderSize = 24;
constexpr int kSubnetRange = 250;  // 127.a.b.N with a and b in 1..250
// Ports below the kernel's ephemeral range, so that no outgoing connection of this or another
// test takes one of them between the pick and the program's bind.
constexpr int kFirstPort = 10000;
constexpr int kLastPort = 32000;
constexpr const char* kLockDir = "/tmp/nimbrel-harness-locks";

// A test must never die on a send to a program that has just gone.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  // Runs during static initialisation, before any test; a send on a closed socket then fails with
  // EPIPE instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Accepts only numeric IPv4 text; a name such as localhost throws invalid_argument rather than
// being resolved.
sockaddr_in socketAddress(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not a dotted quad: " + host);
  }
  return address;
}

bool bindTo(int fd, const std::string& host, uint16_t port) {
  const sockaddr_in address = socketAddress(host, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Binds a throwaway socket of the given type and closes it again, so the answer holds only for
// that moment; a socket that cannot be created counts as not free.
bool portFree(const std::string& host, uint16_t port, int type) {
  Fd probe(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) return false;
  const int on = 1;
  ::setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return bindTo(probe.fd, host, port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string makeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Returns poll's result: positive when ready, 0 at the deadline, negative on error. After an
// interruption the remaining time is recomputed, and a deadline already past gives one
// non-blocking check.
int pollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// A listening TCP socket on host:port appears in the kernel's table in state 0A (LISTEN).
// Looking there, rather than connecting, takes no connection slot or client entry of the
// program under test.
bool tcpListening(const std::string& host, uint16_t port) {
  const sockaddr_in address = socketAddress(host, port);
  return listedAsListening("/proc/net/tcp", address.sin_addr.s_addr, port);
}

// Most significant byte first: 0x0A0B0C0D becomes 0A 0B 0C 0D at out[at..at+3].
void writeBig32(std::vector<uint8_t>& out, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t readBig32(const std::vector<uint8_t>& in, std::size_t at) {
  // A field cut off by a short datagram reads as 0 instead of running past the end.
  if (at + 4 > in.size()) return 0;
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
         uint32_t{in[at + 3]};
}

std::vector<uint8_t> headerOnly(uint8_t ttl, uint16_t type, uint32_t nodeID, uint32_t seqnum) {
  Datagram d;
  d.ttl = ttl;
  d.type = type;
  d.nodeID = nodeID;
  d.seqnum = seqnum;
  return d.encode();
}

// Holds the lock of one 127.a.b.0/24 block for as long as the network lives, so that two test
// processes running at once never share addresses.
class BlockLock {
 public:
  // Returns the lock descriptor, which must stay open for the lock to hold, and the prefix
  // "127.a.b." to which a node position is appended.
  static std::pair<int, std::string> claim() {
    ::mkdir(kLockDir, 0777);
    // Shared by every network of this process, so two networks created in one process start their
    // scans at different blocks.
    static std::atomic<unsigned> counter{0};
    const unsigned start = static_cast<unsigned>(::getpid()) * 7919u + counter++ * 104729u;
    const unsigned blocks = kSubnetRange * kSubnetRange;
    for (unsigned tried = 0; tried < blocks; ++tried) {
      // Walks each block once from the start, wrapping round: with start 62,499 the next block
      // tried is 0.
      const unsigned block = (start + tried) % blocks;
      // Block 0 gives 127.1.1., block 251 gives 127.2.2., block 62,499 gives 127.250.250.
      const int a = 1 + static_cast<int>(block / kSubnetRange);
      const int b = 1 + static_cast<int>(block % kSubnetRange);
      const std::string path =
          std::string(kLockDir) + "/" + std::to_string(a) + "." + std::to_string(b);
      Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
      if (fd.fd < 0) continue;
      // Non-blocking: a block locked by another process, or through another open of the same file
      // in this process, is skipped rather than waited for. The lock lasts until the descriptor is
      // closed or the process exits; the file itself stays.
      if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
      return {fd.release(), "127." + std::to_string(a) + "." + std::to_string(b) + "."};
    }
    throw std::runtime_error("no free loopback block for a test network");
  }
};

}  // namespace

// done is checked before any sleep, so a condition already true returns at once even with timeout
// 0; after the deadline it is asked once more, so a condition met during the last sleep still
// counts.
bool waitFor(const std::function<bool()>& done, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(kPollStep);
  }
}

// ---------------------------------------------------------------------------------- TestNetwork

TestNetwork::TestNetwork(const std::vector<uint32_t>& ids) {
  auto [lockFd, prefix] = BlockLock::claim();
  lockFd_ = lockFd;
  dir_ = makeTempDir("nimbrel-net");
  // Seeded from the process ID and the clock, so processes picking ports at the same moment are
  // unlikely to draw the same sequence.
  std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                      static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> portRange(kFirstPort, kLastPort);
  int position = 0;
  for (const uint32_t id : ids) {
    NodeSpec planned{id, prefix + std::to_string(++position), 0, 0, 0};
    // Per node only: the three ports of one node are distinct numbers, while different nodes may
    // reuse a number on their different hosts.
    std::set<uint16_t> taken;
    auto pick = [&](int type) {
      // Draws until a port is both unused by this node and bindable on its host, with no limit on
      // the number of tries.
      for (;;) {
        const auto port = static_cast<uint16_t>(portRange(random));
        if (taken.count(port) == 0 && portFree(planned.host, port, type)) {
          taken.insert(port);
          return port;
        }
      }
    };
    planned.routing_port = pick(SOCK_DGRAM);
    planned.local_port = pick(SOCK_STREAM);
    planned.irc_port = pick(SOCK_STREAM);
    // emplace keeps the first entry when an id appears twice in ids.
    nodes_.emplace(id, planned);
  }
}

TestNetwork::~TestNetwork() {
  std::error_code ignored;
  // Errors go into ignored, so a directory already gone or not removable does not throw from the
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
  if (lockFd_ >= 0) ::close(lockFd_);
}

const NodeSpec& TestNetwork::node(uint32_t id) const {
  return nodes_.at(id);
}

std::string TestNetwork::configLine(uint32_t id) const {
  const NodeSpec& n = node(id);
  return std::to_string(n.id) + " " + n.host + " " + std::to_string(n.routing_port) + " " +
         std::to_string(n.local_port) + " " + std::to_string(n.irc_port);
}

std::string TestNetwork::writeConfig(uint32_t self, const std::vector<uint32_t>& neighbours) {
  std::string content = configLine(self) + "\n";
  for (const uint32_t id : neighbours) content += configLine(id) + "\n";
  return writeFile(std::to_string(self) + ".conf", content);
}

std::string TestNetwork::writeFile(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned; an
  // existing file is truncated.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

// ------------------------------------------------------------------------------------- Process

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  dir_ = makeTempDir("nimbrel-proc");
  outPath_ = dir_ + "/stdout";
  errPath_ = dir_ + "/stderr";
  // Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so "/x/tovrin" gives
  // "tovrin" and "tovrin" stays whole.
  name_ = path.substr(path.find_last_of('/') + 1);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Recorded before fork so that the child can tell whether it was reparented before its death
  // signal was set.
  const pid_t parent = ::getpid();
  // Closed by the exec: until then the child holds copies of the test's sockets, and the
  // constructor must not return while a listener the test closes next is still alive there.
  int execDone[2];
  // O_CLOEXEC makes the child's write end vanish at a successful exec, which is the event the
  // parent waits for.
  if (::pipe2(execDone, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(execDone[0]);
    // The program must not outlive a test process that crashed or was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would come, so the child gives up
    // at once.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failure exits with 127 before exec; the exit also closes the pipe, so the parent stops
    // waiting.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Sockets of the test (listeners of fake peers) must not stay open in the program.
    for (int fd = 3; fd < 1024; ++fd) {
      // Each inherited descriptor is closed except the pipe's write end, which must stay open
      // until exec closes it.
      if (fd != execDone[1]) ::close(fd);
    }
    // An ignored SIGPIPE survives exec, so the program gets the default disposition back.
    std::signal(SIGPIPE, SIG_DFL);
    ::execv(path.c_str(), argv.data());
    std::perror("execv");
    ::_exit(127);
  }
  ::close(execDone[1]);
  char ignored;
  // The parent's write end is closed above, so read returns 0 once the child's copy goes at exec
  // or exit; only an interruption restarts it.
  while (::read(execDone[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(execDone[0]);
}

Process::~Process() {
  kill();
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- %s (pid %d) standard output:\n%s---- standard error:\n%s----\n",
                 name_.c_str(), pid_, out().c_str(), err().c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Process::running() {
  // Once reaped, the cached status is kept and waitpid is not called again for a PID that may have
  // been reused.
  if (reaped_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return !reaped_;
}

void Process::signal(int sig) {
  // Only a child not yet reaped is signalled, so the signal cannot reach another process that took
  // its PID.
  if (running()) ::kill(pid_, sig);
}

void Process::kill() {
  // The pid_ <= 0 check keeps kill away from 0 and -1, which would reach a whole process group or
  // every permitted process.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait, restarted on interruption, so the child is gone when kill returns.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

int Process::waitExit(Millis timeout) {
  waitFor([this] { return !running(); }, timeout);
  // -1 covers both a timeout and death by a signal; an exit with code 3 gives 3.
  if (!reaped_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::string Process::out() const {
  return readFile(outPath_);
}
std::string Process::err() const {
  return readFile(errPath_);
}

bool Process::waitForOut(std::string_view needle, Millis timeout) const {
  // Rereads the whole file on each check, about every 5 ms, until needle appears or the timeout
  // passes.
  return waitFor([&] { return out().find(needle) != std::string::npos; }, timeout);
}

bool Process::waitForErr(std::string_view needle, Millis timeout) const {
  return waitFor([&] { return err().find(needle) != std::string::npos; }, timeout);
}

// ----------------------------------------------------------------------------- program starters

namespace {

constexpr Millis kStartTimeout = 5000ms;

std::unique_ptr<Process> startListening(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::string& host, uint16_t port) {
  auto process = std::make_unique<Process>(path, args);
  // Returns after at most kStartTimeout whether or not the port appeared; running() tells a
  // program that exited from one that is ready.
  waitFor([&] { return tcpListening(host, port) || !process->running(); }, kStartTimeout);
  return process;
}

}  // namespace

std::unique_ptr<Process> startTovrin(TestNetwork& net, uint32_t self,
                                     const std::vector<uint32_t>& neighbours,
                                     const std::vector<std::string>& options) {
  std::vector<std::string> args{"-i", std::to_string(self), "-c",
                                net.writeConfig(self, neighbours)};
  args.insert(args.end(), options.begin(), options.end());
  const NodeSpec& n = net.node(self);
  return startListening(TOVRIN_BIN, args, n.host, n.local_port);
}

std::unique_ptr<Process> startQuellan(TestNetwork& net, uint32_t self,
                                      const std::vector<uint32_t>& neighbours,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> args{std::to_string(self), net.writeConfig(self, neighbours)};
  args.insert(args.end(), options.begin(), options.end());
  const NodeSpec& n = net.node(self);
  return startListening(QUELLAN_BIN, args, n.host, n.irc_port);
}

// ---------------------------------------------------------------------------------- LineClient

LineClient::~LineClient() {
  close();
}

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

bool LineClient::connect(const std::string& host, uint16_t port, Millis timeout,
                         const std::string& fromHost) {
  close();
  const sockaddr_in to = socketAddress(host, port);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A fresh socket on each try: one whose connect failed is closed by Fd and not reused.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return false;
    if (!fromHost.empty()) {
      // The port is left to connect, which can then reuse ports that wait in TIME_WAIT.
      const int on = 1;
      ::setsockopt(fd.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      if (!bindTo(fd.fd, fromHost, 0)) return false;
    }
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      fd_ = fd.release();
      return true;
    }
    // Any connect failure, not only a refusal, is retried every 5 ms until the deadline.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

void LineClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; partial sends loop over the
    // remainder.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void LineClient::sendLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  sendRaw(line);
}

std::optional<std::string> LineClient::readLine(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Complete lines are served from pending_ before the socket is read: with pending_ "a\r\nb"
    // the call returns "a" and keeps "b".
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Timeout, end of stream and error all give nullopt, and a last line that never got its LF is
    // not returned.
    if (fd_ < 0 || pollFor(fd_, POLLIN, deadline) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::vector<std::string> LineClient::readLines(size_t count, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (lines.size() < count) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Each line gets only the time left, so the whole call stays within timeout and may return
    // fewer than count lines.
    auto line = readLine(left > 0ms ? left : 0ms);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

bool LineClient::silentFor(Millis quiet) {
  auto line = readLine(quiet);
  if (!line) return true;
  // Kept for the next read: a line that broke the silence is still the test's to see.
  pending_.insert(0, *line + "\n");
  return false;
}

bool LineClient::waitClosed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Unread lines are dropped, and all data received while waiting is discarded; end of stream or a
  // receive error counts as closed.
  pending_.clear();
  while (fd_ >= 0) {
    if (pollFor(fd_, POLLIN, deadline) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
  return true;
}

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// ---------------------------------------------------------------------------------- LineServer

LineServer::LineServer(const std::string& host, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Any failure leaves fd_ at -1, which listening() reports; the backlog holds 16 connections not
  // yet accepted.
  if (fd.fd >= 0 && bindTo(fd.fd, host, port) && ::listen(fd.fd, 16) == 0) fd_ = fd.release();
}

LineServer::~LineServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LineClient> LineServer::accept(Millis timeout) {
  if (fd_ < 0 || pollFor(fd_, POLLIN, Clock::now() + timeout) <= 0) return std::nullopt;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return LineClient(fd);
}

// ------------------------------------------------------------------------------------- UdpPeer

UdpPeer::UdpPeer(const std::string& host, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd.fd >= 0 && bindTo(fd.fd, host, port)) fd_ = fd.release();
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::sendTo(const std::string& host, uint16_t port, const std::vector<uint8_t>& bytes) {
  const sockaddr_in to = socketAddress(host, port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::vector<uint8_t>> UdpPeer::receive(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (fd_ < 0 || pollFor(fd_, POLLIN, deadline) <= 0) return std::nullopt;
    // A datagram longer than 2048 bytes is cut to that size by recv.
    std::vector<uint8_t> bytes(2048);
    const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
}

std::optional<std::vector<uint8_t>> UdpPeer::receiveMatching(
    const std::function<bool(const std::vector<uint8_t>&)>& match, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    auto bytes = receive(left > 0ms ? left : 0ms);
    if (!bytes) return std::nullopt;
    // Datagrams that match rejects are consumed and not seen by later reads.
    if (match(*bytes)) return bytes;
  }
}

// ------------------------------------------------------------------------------------ Datagram

std::vector<uint8_t> Datagram::encode() const {
  std::vector<uint8_t> out(kDatagramSize, 0);
  out[0] = version;
  out[1] = ttl;
  out[2] = static_cast<uint8_t>(type >> 8);
  out[3] = static_cast<uint8_t>(type);
  writeBig32(out, 4, nodeID);
  writeBig32(out, 8, seqnum);
  // Acknowledgements and dead-node notices end at byte 12; any other type carries counts.
  if (type == 1 || ttl == 0) return out;
  writeBig32(out, 12, static_cast<uint32_t>(links.size()));
  writeBig32(out, 16, static_cast<uint32_t>(users.size()));
  writeBig32(out, 20, static_cast<uint32_t>(channels.size()));
  // Entries that would run past the datagram are left out; the counts still say how many were
  // meant, which is how a test builds an oversized advertisement.
  std::size_t at = kHeaderSize;
  for (const uint32_t link : links) {
    // With 130 links only the first 122 fit before byte 512; the count field still says 130, and
    // no names follow.
    if (at + 4 > kDatagramSize) return out;
    writeBig32(out, at, link);
    at += 4;
  }
  for (const auto* names : {&users, &channels}) {
    for (const std::string& name : *names) {
      if (at + kNameField > kDatagramSize) return out;
      // Names over 12 bytes are cut; a name of exactly 12 bytes has no terminating zero.
      std::memcpy(&out[at], name.data(), std::min(name.size(), kNameField));
      at += kNameField;
    }
  }
  return out;
}

Datagram Datagram::decode(const std::vector<uint8_t>& bytes) {
  Datagram d;
  d.version = bytes.size() > 0 ? bytes[0] : 0;
  d.ttl = bytes.size() > 1 ? bytes[1] : 0;
  d.type = bytes.size() > 3 ? static_cast<uint16_t>((bytes[2] << 8) | bytes[3]) : 0;
  d.nodeID = readBig32(bytes, 4);
  d.seqnum = readBig32(bytes, 8);
  if (d.type == 1 || d.ttl == 0) return d;
  const uint32_t linkCount = readBig32(bytes, 12);
  const uint32_t userCount = readBig32(bytes, 16);
  const uint32_t channelCount = readBig32(bytes, 20);
  std::size_t at = kHeaderSize;
  // Counts are followed only as far as the bytes reach: a count of 1000 links in a 512-byte
  // datagram yields 122 links and no names.
  for (uint32_t i = 0; i < linkCount && at + 4 <= bytes.size(); ++i, at += 4) {
    d.links.push_back(readBig32(bytes, at));
  }
  auto readNames = [&](uint32_t count, std::vector<std::string>& names) {
    for (uint32_t i = 0; i < count && at + kNameField <= bytes.size(); ++i, at += kNameField) {
      const char* field = reinterpret_cast<const char*>(&bytes[at]);
      // strnlen stops at the first zero or after 12 bytes, matching the padding and cutting done
      // by encode.
      names.emplace_back(field, ::strnlen(field, kNameField));
    }
  };
  readNames(userCount, d.users);
  readNames(channelCount, d.channels);
  return d;
}

std::vector<uint8_t> ackBytes(uint32_t nodeID, uint32_t seqnum) {
  return headerOnly(120, 1, nodeID, seqnum);
}

std::vector<uint8_t> deadNoticeBytes(uint32_t nodeID) {
  return headerOnly(0, 0, nodeID, 0);
}

// A listening socket's line has its local address as hex of the address as stored (network
// order read as a host number) and port, and state 0A (LISTEN).
bool listedAsListening(const std::string& tablePath, uint32_t address, uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", address, port);
  std::ifstream table(tablePath);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

}  // namespace harness
