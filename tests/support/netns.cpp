/*
 * Gives a test thread a network namespace of its own. The constructor makes a uniquely named
 * namespace with `ip`, brings its loopback up and moves the calling thread into it. The destructor
 * moves the thread back and deletes the namespace. The helpers find system programs, run them with
 * their output discarded, apply iptables rules or start programs inside the namespace, and report
 * whether fault tests can run here at all.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace harness {

// The sbin directories are searched before the bin ones and the first executable path wins; a name
// found in none of them gives an empty string, which callers treat as missing.
std::string systemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool runQuietly(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // The words are copied because execv takes non-const char pointers; args points into this copy,
  // so the copy must stay alive until execv.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // In the child, stdout and stderr go to /dev/null and stdin is kept; if execv fails the child
    // exits with 127, which the parent reports as false.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string namespaceUnavailable() {
  if (::geteuid() != 0) return "fault tests need root (network namespaces and iptables)";
  if (systemProgram("ip").empty()) return "fault tests need `ip` (iproute2)";
  if (systemProgram("iptables").empty()) return "fault tests need `iptables`";
  // A namespace that can be made and given a filter rule proves the whole chain works.
  NetNamespace probe;
  if (!probe.ready()) return "a network namespace could not be made";
  if (!probe.iptables({"-A", "INPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
                       "--probability", "0.5", "-j", "DROP"})) {
    return "iptables with the statistic match does not work in a network namespace";
  }
  return "";
}

namespace {
std::atomic<int> counter{0};
}

NetNamespace::NetNamespace() {
  const std::string ip = systemProgram("ip");
  if (ip.empty()) return;
  // The process ID plus a per-process counter keeps names apart between parallel test processes
  // and between namespaces made by one process.
  name_ = "nimbrel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // created_ is set before the later steps, so the destructor deletes the namespace even when
  // entering it fails.
  created_ = runQuietly({ip, "netns", "add", name_});
  if (!created_) return;
  if (!runQuietly({ip, "-n", name_, "link", "set", "lo", "up"})) return;
  // thread-self, because setns moves only the calling thread; this handle is what the destructor
  // returns the thread to.
  oldNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int inside = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (oldNamespace_ < 0 || inside < 0) {
    if (inside >= 0) ::close(inside);
    return;
  }
  ready_ = ::setns(inside, CLONE_NEWNET) == 0;
  ::close(inside);
}

NetNamespace::~NetNamespace() {
  if (oldNamespace_ >= 0) {
    ::setns(oldNamespace_, CLONE_NEWNET);
    ::close(oldNamespace_);
  }
  if (created_) runQuietly({systemProgram("ip"), "netns", "del", name_});
}

bool NetNamespace::iptables(const std::vector<std::string>& args) const {
  if (!ready_) return false;
  // -w makes iptables wait for its lock instead of failing.
  std::vector<std::string> argv{systemProgram("ip"),       "netns", "exec", name_,
                                systemProgram("iptables"), "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runQuietly(argv);
}

std::unique_ptr<Process> NetNamespace::start(const std::string& program,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> words{"netns", "exec", name_, program};
  words.insert(words.end(), args.begin(), args.end());
  return std::make_unique<Process>(systemProgram("ip"), words);
}

bool tcpListeningHere(const std::string& host, uint16_t port) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  // The thread's own view: the namespace it entered, not the process's first one.
  return listedAsListening("/proc/thread-self/net/tcp", address.s_addr, port);
}

}  // namespace harness
