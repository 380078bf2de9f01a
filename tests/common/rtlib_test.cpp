// Command lines and configuration files, run in a child process because every refusal ends the
// program. The same file is built against the daemon's build of the library and, with
// RTLIB_CHAT_BUILD, against the chat server's, which makes only the two timer warnings.
#include "rtlib.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef RTLIB_CHAT_BUILD
// Without the macro the file is built as the daemon's variant, and only the daemon's table below
// is compiled.
#define RTLIB_CHAT_BUILD 0
#endif

namespace {

constexpr int kReturned = 42;  // the child's status when the parser came back
#if RTLIB_CHAT_BUILD
// Passed as argv[0]; every message the cases expect starts with this name and a colon.
constexpr const char* kProgram = "quellan";
#else
constexpr const char* kProgram = "tovrin";
#endif

// Records what one run of the parser left behind. status stays -1 when the pipes cannot be made or
// the child did not exit normally.
struct Outcome {
  int status = -1;
  std::string err;     // everything written to standard error
  std::string parsed;  // the fields, when the parser came back
};

// Reads until end of file or an error, so it returns only after every write end of the pipe has
// been closed.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  return text;
}

// Each field is written as " name=value " with blanks on both sides, so an expected piece such as
// " id=1 " cannot match inside " id=12 ". The entries follow in table order as [nodeID address
// routing local irc], with the address as eight hex digits; the cases expect 7f000001 for
// 127.0.0.1.
std::string describe(const rt_args_t& a) {
  std::string text =
      " id=" + std::to_string(a.nodeID) + " a=" + std::to_string(a.advertisement_cycle_time) +
      " n=" + std::to_string(a.neighbor_timeout) +
      " r=" + std::to_string(a.retransmission_timeout) + " lsa=" + std::to_string(a.lsa_timeout) +
      " v=" + std::to_string(a.verbose) + " size=" + std::to_string(a.config_file.size) + " ";
  for (int i = 0; i < a.config_file.size; ++i) {
    const rt_config_entry_t& e = a.config_file.entries[i];
    char entry[96];
    std::snprintf(entry, sizeof entry, "[%u %08x %u %u %u] ", e.nodeID, e.ipaddr, e.routing_port,
                  e.local_port, e.irc_port);
    text += entry;
  }
  return text;
}

// Runs the parser on `words` (the program name is put first) in a child process.
Outcome parseInChild(const std::vector<std::string>& words) {
  int errPipe[2], outPipe[2];
  if (::pipe(errPipe) != 0 || ::pipe(outPipe) != 0) return {};
  // Flushes stdio buffers before the fork, so that text still buffered is not written by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // In the child, standard error goes to the pipe and the read ends are closed. If the parser
  // refuses, it ends the child itself with its own status, and nothing reaches outPipe.
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    ::close(outPipe[0]);
    // argv starts with the program name and ends in a null pointer, which the count passed below
    // leaves out.
    std::vector<const char*> argv{kProgram};
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // Left uninitialised because the parser sets the defaults itself, as the last parser test
    // checks.
    rt_args_t args;
    rt_parse_command_line(&args, static_cast<int>(argv.size()) - 1, argv.data());
    const std::string parsed = describe(args);
    if (::write(outPipe[1], parsed.data(), parsed.size()) < 0) ::_exit(1);
    // _exit skips the stdio flush, so standard error is flushed by hand first.
    std::fflush(stderr);
    ::_exit(kReturned);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  Outcome outcome;
  outcome.err = readAll(errPipe[0]);
  outcome.parsed = readAll(outPipe[0]);
  ::close(errPipe[0]);
  ::close(outPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is recorded as -1, which no case expects.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array; the resulting
  // path is copied into path_.
  TempDir() {
    char pattern[] = "/tmp/rtlib-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removes the directory together with every file written into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is handed out.
    std::ofstream(path) << content;
    return path;
  }

 private:
  std::string path_;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains from is not
  // replaced again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

[[maybe_unused]] std::string nodeLines(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    lines += std::to_string(i) + " 127.0.0.1 " + std::to_string(6000 + i) + " 7000 8000\n";
  }
  return lines;
}

// In arguments and expected texts, @F and @G stand for the paths of the case's two files.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> file;
  std::string expectedErr;
  int status;
  std::vector<std::string> parsed = {};  // pieces of the parsed fields, when the parser returns
  std::optional<std::string> file2 = std::nullopt;
};

void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  // A case without a file gets a path under /nonexistent, which cannot be opened.
  const std::string f = c.file ? dir.write("node.conf", *c.file) : "/nonexistent/node.conf";
  const std::string g = c.file2 ? dir.write("other.conf", *c.file2) : "/nonexistent/other.conf";
  std::vector<std::string> args;
  // Paths are put into both the arguments and the expected error text, since the refusals quote
  // the file name.
  for (const auto& a : c.args) args.push_back(replaceAll(replaceAll(a, "@F", f), "@G", g));
  const Outcome outcome = parseInChild(args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.err, replaceAll(replaceAll(c.expectedErr, "@F", f), "@G", g));
  // Pieces are only checked for being present, in any order. Cases that expect a refusal list
  // none, since nothing is written when the parser does not return.
  for (const auto& piece : c.parsed) {
    EXPECT_NE(outcome.parsed.find(piece), std::string::npos)
        << "want '" << piece << "' in '" << outcome.parsed << "'";
  }
}

// Two nodes with their own addresses and ports. With either as this node the other is listed too,
// which the cases show keeps the warning about neighbours away.
const std::string kTwoNodes = "1 127.0.0.1 5001 6001 7001\n2 127.0.0.2 5002 6002 7002\n";

#if !RTLIB_CHAT_BUILD

// The first cases show the order of the checks after the last option: node ID, then config file,
// then the two timer warnings, then neighbours, then whether the ID is in the file. Defaults are
// a=30, n=120, r=3, lsa=120 and v=0. Numbers take 0x and 0 prefixes and stop at a blank, while -1
// and 4294967296 wrap to the unset ID and to zero. The file is read as soon as -c is met, with a
// limit of 32 lines that counts empty lines, and a second -c replaces the first file's entries.
const std::vector<Case> kDaemonCases = {
    // The checks after the last option, in their order.
    {"no options: node ID first, though the file is missing too",
     {},
     std::nullopt,
     "tovrin: nodeID must be specified\n",
     255},
    {"node ID without a file is refused, not reported as success",
     {"-i", "1"},
     std::nullopt,
     "tovrin: you must specify a config_file\n",
     255},
    {"a cycle time that divides neither timeout warns twice and goes on",
     {"-a", "7", "-i", "1", "-c", "@F"},
     kTwoNodes,
     "tovrin: warning: neighbor_timeout (120) is not a multiple of advertisement_cycle_time "
     "(7)\ntovrin: warning: lsa_timeout (120) is not a multiple of advertisement_cycle_time "
     "(7)\n",
     kReturned,
     {" a=7 ", " n=120 ", " lsa=120 "}},
    {"only the neighbour timeout off the cycle",
     {"-i", "1", "-c", "@F", "-n", "100"},
     kTwoNodes,
     "tovrin: warning: neighbor_timeout (100) is not a multiple of advertisement_cycle_time "
     "(30)\n",
     kReturned,
     {" n=100 "}},
    {"defaults and both entries in file order",
     {"-i", "1", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" id=1 a=30 n=120 r=3 lsa=120 v=0 size=2 ",
      "[1 7f000001 5001 6001 7001] [2 7f000002 5002 6002 7002] "}},
    {"a file with only this node warns and starts",
     {"-i", "1", "-c", "@F"},
     "1 127.0.0.1 5001 6001 7001\n",
     "tovrin: warning: this node has no neighbors!\n",
     kReturned,
     {" size=1 "}},
    {"an empty file: no neighbours, then the node is not in it",
     {"-i", "1", "-c", "@F"},
     "",
     "tovrin: warning: this node has no neighbors!\ntovrin: this node's nodeID (1) wasn't in the "
     "config file!\n",
     255},
    {"node ID not in the file",
     {"-i", "9", "-c", "@F"},
     kTwoNodes,
     "tovrin: this node's nodeID (9) wasn't in the config file!\n",
     255},

    // Option values.
    {"hexadecimal node ID",
     {"-i", "0x1A", "-c", "@F"},
     kTwoNodes + "26 127.0.0.3 1 2 3\n",
     "",
     kReturned,
     {" id=26 "}},
    {"octal node ID",
     {"-i", "010", "-c", "@F"},
     kTwoNodes + "8 127.0.0.3 1 2 3\n",
     "",
     kReturned,
     {" id=8 "}},
    {"trailing garbage names the option and the text as typed",
     {"-i", "12abc"},
     std::nullopt,
     "tovrin: invalid nodeID = 12abc\n",
     255},
    {"text after a blank is not looked at",
     {"-i", "12 and more", "-c", "@F"},
     kTwoNodes + "12 127.0.0.3 1 2 3\n",
     "",
     kReturned,
     {" id=12 "}},
    {"minus one wraps to no node ID",
     {"-i", "-1", "-c", "@F"},
     kTwoNodes,
     "tovrin: nodeID must be specified\n",
     255},
    {"retransmission time-out has its own name",
     {"-r", "5abc"},
     std::nullopt,
     "tovrin: invalid route_timeout = 5abc\n",
     255},
    {"verbose other than 1 is accepted as given",
     {"-v", "2", "-i", "1", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" v=2 "}},
    {"an empty value is zero",
     {"-v", "", "-i", "1", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" v=0 "}},

    // A zero cycle time would be divided by in the checks.
    {"zero cycle time refused",
     {"-a", "0", "-i", "1", "-c", "@F"},
     kTwoNodes,
     "tovrin: invalid advertisement_cycle_time = 0\n",
     255},
    {"zero cycle time as typed in hexadecimal",
     {"-i", "1", "-a", "0x0"},
     std::nullopt,
     "tovrin: invalid advertisement_cycle_time = 0x0\n",
     255},
    {"cycle time that wraps to zero",
     {"-a", "4294967296"},
     std::nullopt,
     "tovrin: invalid advertisement_cycle_time = 4294967296\n",
     255},

    // Option letters.
    {"V is an unknown argument", {"-V"}, std::nullopt, "tovrin: unknown argument -V\n", 255},
    {"S is an unknown argument",
     {"-i", "1", "-S"},
     std::nullopt,
     "tovrin: unknown argument -S\n",
     255},
    {"y consumes its argument, then is refused",
     {"-y", "-i"},
     std::nullopt,
     "tovrin: unknown argument -y\n",
     255},
    {"g stays an unknown argument",
     {"-g", "5"},
     std::nullopt,
     "tovrin: unknown argument -g\n",
     255},
    {"t is unknown to the option parser",
     {"-t", "5"},
     std::nullopt,
     "tovrin: invalid option -- 't'\n",
     255},
    {"missing option argument",
     {"-c", "@F", "-i"},
     kTwoNodes,
     "tovrin: option requires an argument -- 'i'\n",
     255},
    {"G is accepted and ignored with its argument",
     {"-G", "x", "-i", "1", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" id=1 "}},
    {"options after positional arguments",
     {"extra", "-i", "2", "words", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" id=2 ", " size=2 "}},

    // The configuration file.
    {"empty line between two nodes",
     {"-i", "2", "-c", "@F"},
     "1 127.0.0.1 5001 6001 7001\n\n2 127.0.0.2 5002 6002 7002\n",
     "",
     kReturned,
     {" size=2 [1 7f000001 5001 6001 7001] [2 7f000002 5002 6002 7002] "}},
    {"fields after the fifth are ignored",
     {"-i", "1", "-c", "@F"},
     "1 127.0.0.1 5001 6001 7001 extra words\n2\t127.0.0.2   5002 6002 7002",
     "",
     kReturned,
     {" size=2 "}},
    {"33 node lines",
     {"-i", "1", "-c", "@F"},
     nodeLines(33),
     "tovrin: too many lines in config_file (max = 32)\n",
     255},
    {"32 node lines with a final newline",
     {"-i", "32", "-c", "@F"},
     nodeLines(32),
     "",
     kReturned,
     {" size=32 ", "[32 7f000001 6032 7000 8000] "}},
    {"32 lines and then a lone newline",
     {"-i", "1", "-c", "@F"},
     nodeLines(32) + "\n",
     "tovrin: too many lines in config_file (max = 32)\n",
     255},
    {"empty lines count toward the limit",
     {"-i", "1", "-c", "@F"},
     "\n" + nodeLines(31) + "32 127.0.0.1 1 2 3\n",
     "tovrin: too many lines in config_file (max = 32)\n",
     255},
    {"a line with fewer than five fields, quoted as read",
     {"-i", "1", "-c", "@F"},
     "1 127.0.0.1 5001 6001\n",
     "tovrin: bad line in config_file: 1 127.0.0.1 5001 6001\n",
     255},
    {"a host that does not resolve",
     {"-i", "1", "-c", "@F"},
     "1 no-such-host.invalid 5001 6001 7001\n",
     "tovrin: invalid hostname in config file = no-such-host.invalid\n",
     255},
    {"a file that cannot be opened",
     {"-i", "1", "-c", "@F"},
     std::nullopt,
     "tovrin: can't open config_file = /nonexistent/node.conf: No such file or directory\n",
     255},
    {"the file is read when -c is met, before later options",
     {"-c", "@F", "-i", "12abc"},
     "garbage\n",
     "tovrin: bad line in config_file: garbage\n",
     255},
    {"a second -c parses again from the start",
     {"-i", "2", "-c", "@F", "-c", "@G"},
     kTwoNodes,
     "tovrin: warning: this node has no neighbors!\n",
     kReturned,
     {" size=1 [2 7f000002 5002 6002 7002] "},
     "2 127.0.0.2 5002 6002 7002\n"},
};

// Each case gets its own directory and child process, so one refusal does not end the rest;
// SCOPED_TRACE in runCase tags each failure with the case name.
TEST(RtlibDaemonBuild, CommandLinesAndFiles) {
  for (const Case& c : kDaemonCases) runCase(c);
}

#else

// In the chat build the node ID and the file are not required, and an ID missing from the file is
// not refused; with no options the ID stays 4294967295. Positional words are not taken as the ID
// or the file, hence size=0. Option values are still checked, and the timer warnings are still
// made.
const std::vector<Case> kChatCases = {
    {"no options at all", {}, std::nullopt, "", kReturned, {" id=4294967295 "}},
    {"positional node ID and file, as the chat server passes them",
     {"1", "@F", "-v", "1"},
     kTwoNodes,
     "",
     kReturned,
     {" v=1 size=0 "}},
    {"node ID without a file", {"-i", "1"}, std::nullopt, "", kReturned, {" id=1 "}},
    {"node ID that is not in the file",
     {"-i", "9", "-c", "@F"},
     kTwoNodes,
     "",
     kReturned,
     {" id=9 ", " size=2 "}},
    {"both timer warnings",
     {"-a", "7"},
     std::nullopt,
     "quellan: warning: neighbor_timeout (120) is not a multiple of advertisement_cycle_time "
     "(7)\nquellan: warning: lsa_timeout (120) is not a multiple of advertisement_cycle_time "
     "(7)\n",
     kReturned},
    {"zero cycle time refused",
     {"-a", "0"},
     std::nullopt,
     "quellan: invalid advertisement_cycle_time = 0\n",
     255},
    {"unknown argument", {"1", "@F", "-V"}, kTwoNodes, "quellan: unknown argument -V\n", 255},
    {"letter unknown to the option parser",
     {"-t", "1"},
     std::nullopt,
     "quellan: invalid option -- 't'\n",
     255},
    {"bad verbose value", {"-v", "x"}, std::nullopt, "quellan: invalid verbose = x\n", 255},
};

TEST(RtlibChatBuild, CommandLines) {
  for (const Case& c : kChatCases) runCase(c);
}

#endif

// The parser is run more than once in one process (the chat server's tests do), and leaves the
// option index as it found it for whoever reads the positional arguments next.
TEST(RtlibParser, RunsAgainAndRestoresTheOptionIndex) {
  TempDir dir;
  const std::string file = dir.write("node.conf", kTwoNodes);
  const std::vector<std::vector<std::string>> lines = {
      {"-i", "1", "-c", file, "-v", "1"},
      {"-c", file, "-i", "2", "-n", "60"},
      {"-i", "1", "-c", file},
  };
  // Records optind before the calls, since each call must put it back to this value.
  const int before = optind;
  for (const auto& words : lines) {
    std::vector<const char*> argv{kProgram};
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    rt_args_t args;
    // Every line names the same two-node file, so each call must read two entries and leave
    // lsa_timeout at its default of 120, whatever options came before.
    rt_parse_command_line(&args, static_cast<int>(argv.size()) - 1, argv.data());
    EXPECT_EQ(optind, before);
    EXPECT_EQ(args.config_file.size, 2);
    EXPECT_EQ(args.lsa_timeout, 120u);
  }
  // A last call without -v and -n shows that values from the earlier calls, verbose 1 and
  // neighbor_timeout 60, do not carry over; the count 5 leaves out the null pointer.
  rt_args_t last;
  std::vector<const char*> argv{kProgram, "-i", "2", "-c", file.c_str(), nullptr};
  rt_parse_command_line(&last, 5, argv.data());
  EXPECT_EQ(last.nodeID, 2u);
  EXPECT_EQ(last.verbose, 0u) << "defaults are set again on every call";
  EXPECT_EQ(last.neighbor_timeout, 120u);
}

// On a connected datagram pair a null address is accepted. The 17 bytes of the message, its NUL
// included, arrive as one datagram, and a descriptor of -1 gives -1.
TEST(RtlibParser, DatagramCallsPassThrough) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const char sent[] = "routing datagram";
  EXPECT_EQ(rt_sendto(pair[0], sent, sizeof sent, 0, nullptr, 0),
            static_cast<ssize_t>(sizeof sent));
  char got[64] = {};
  EXPECT_EQ(rt_recvfrom(pair[1], got, sizeof got, 0, nullptr, nullptr),
            static_cast<ssize_t>(sizeof sent));
  EXPECT_STREQ(got, sent);
  EXPECT_EQ(rt_sendto(-1, sent, sizeof sent, 0, nullptr, 0), -1);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
