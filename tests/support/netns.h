// Network namespaces for fault tests: a namespace of the test's own in which every node has its
// own 127.0.0.N, faults are injected with iptables, and nothing outside is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

// Why fault tests cannot run on this machine (not root, no `ip` or `iptables`, namespaces
// refused), or an empty string when they can.
std::string namespaceUnavailable();

// Full path of a system program found in the usual directories, or an empty string.
std::string systemProgram(const std::string& name);

// Runs a program with its output discarded; true if it exited with status 0.
bool runQuietly(const std::vector<std::string>& argv);

// True if a TCP socket listens on host:port in the calling thread's namespace.
bool tcpListeningHere(const std::string& host, uint16_t port);

// A namespace with a unique name and its loopback up. While it lives, the calling thread is
// inside it: sockets the test opens and programs it starts belong to it, and /proc/net shows
// its sockets. The destructor returns the thread to its old namespace and deletes this one.
// Processes inside must be ended before (a deleted namespace ends nothing by itself), so declare
// the namespace before the processes that run in it.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // One iptables rule change inside the namespace, e.g. {"-A", "INPUT", "-p", "udp", ...}.
  bool iptables(const std::vector<std::string>& args) const;
  // Starts a program inside the namespace with `ip netns exec`, which becomes the program (the
  // process is the program's own, so signals and kills reach it).
  std::unique_ptr<Process> start(const std::string& program,
                                 const std::vector<std::string>& args) const;

 private:
  std::string name_;
  int oldNamespace_ = -1;
  bool created_ = false;
  bool ready_ = false;
};

}  // namespace harness
