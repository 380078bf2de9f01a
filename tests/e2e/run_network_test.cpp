// The run command: a whole network started from a directory of <nodeID>.conf files, a message
// across it, and a clean stop on Ctrl-C.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

using namespace harness;

// The run command that the tests below start.
const std::string kRunNetwork = std::string(SOURCE_DIR) + "/tools/run-network";

// The pid of the program started with `argv0` whose command line names `configPath`.
int findProgram(const std::string& argv0, const std::string& configPath) {
  // If /proc cannot be opened, the function returns -1, the same as when nothing matches.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(proc)) {
    // Entries that are not numbers give 0 from atoi and are skipped.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // cmdline holds the arguments separated by NUL bytes.
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program must be the first argument exactly, because of the prefix test with '\0' after
    // it; the config path must be a whole later argument, so "/d/3.conf" does not match
    // "/d/13.conf".
    if (cmdline.rfind(argv0 + '\0', 0) == 0 &&
        cmdline.find('\0' + configPath + '\0') != std::string::npos) {
      found = pid;
    }
  }
  ::closedir(proc);
  // If several processes match, the last one read wins.
  return found;
}

// True only when both the IRC port and the local port refuse within 50 ms each.
bool nothingListens(const NodeSpec& n) {
  LineClient probe;
  return !probe.connect(n.host, n.irc_port, 50ms) && !probe.connect(n.host, n.local_port, 50ms);
}

// Registration is done once 376 (end of MOTD) arrives; it fails if the connection fails or the
// lines stop before that.
bool registerClient(LineClient& client, const NodeSpec& n, const std::string& nick) {
  if (!client.connect(n.host, n.irc_port)) return false;
  client.sendLine("NICK " + nick);
  client.sendLine("USER " + nick + " host server :" + nick);
  for (auto line = client.readLine(); line; line = client.readLine()) {
    if (line->find(" 376 ") != std::string::npos) return true;
  }
  return false;
}

class RunNetwork : public ::testing::Test {
 protected:
  RunNetwork() : net_({1, 2, 3}) {
    ::setenv("TOVRIN", TOVRIN_BIN, 1);
    ::setenv("QUELLAN", QUELLAN_BIN, 1);
    net_.writeConfig(1, {2});
    net_.writeConfig(2, {1, 3});
    net_.writeConfig(3, {2});
  }
  // A test that stops early still lets the run command stop its programs.
  ~RunNetwork() override {
    // Each network is stopped with SIGTERM and given up to 5 s to exit.
    for (auto& network : started_) {
      network->signal(SIGTERM);
      network->waitExit(5000ms);
    }
  }
  // The reference stays valid while the fixture lives, because started_ owns the Process.
  Process& start() {
    auto network = std::make_unique<Process>(
        kRunNetwork,
        std::vector<std::string>{net_.dir(), "--quellan", "-v 1", "--logs", net_.dir() + "/logs",
                                 "--", "-a", "1", "-n", "3", "-r", "1"});
    started_.push_back(std::move(network));
    return *started_.back();
  }
  TestNetwork net_;
  std::vector<std::unique_ptr<Process>> started_;
};

TEST_F(RunNetwork, StartsEveryNodeCarriesAMessageAndStopsOnCtrlC) {
  Process& network = start();
  // The run command prints this line once all three nodes are up.
  ASSERT_TRUE(network.waitForOut("3 nodes running", 20000ms)) << network.err();
  for (uint32_t id : {1u, 2u, 3u}) {
    const NodeSpec& n = net_.node(id);
    EXPECT_NE(network.out().find("node " + std::to_string(id) + ": IRC clients connect to " +
                                 n.host + " port " + std::to_string(n.irc_port) + "\n"),
              std::string::npos);
  }

  // Each program's output is kept in the log directory.
  const std::string logs = net_.dir() + "/logs";
  EXPECT_NE(network.out().find("logs in " + logs + "\n"), std::string::npos);
  const std::string verbose = "I am node 3 and I listen on port " +
                              std::to_string(net_.node(3).irc_port) + " for new users";
  // Seeing the verbose greeting in node 3's log shows that "-v 1" reached that server.
  EXPECT_TRUE(waitFor([&] {
    std::ifstream in(logs + "/3-quellan.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(verbose) != std::string::npos;
  })) << "options after --quellan reach the chat servers";

  LineClient alice, bob;
  ASSERT_TRUE(registerClient(alice, net_.node(1), "alice"));
  ASSERT_TRUE(registerClient(bob, net_.node(3), "bob"));
  // Until bob's advertisement has reached node 1, alice is told that there is no such nick.
  std::optional<std::string> heard;
  // The message is sent again until bob gets one, because alice's copies are refused while the
  // route is unknown; the result of waitFor is ignored, since the check on heard covers it.
  waitFor(
      [&] {
        alice.sendLine("PRIVMSG bob :across two hops");
        heard = bob.readLine(500ms);
        return heard.has_value();
      },
      15000ms);
  EXPECT_EQ(heard, ":alice PRIVMSG bob :across two hops");

  // SIGINT stands for Ctrl-C; a clean stop means exit 0, "all stopped", and no node still
  // listening.
  network.signal(SIGINT);
  EXPECT_EQ(network.waitExit(10000ms), 0);
  EXPECT_NE(network.out().find("all stopped"), std::string::npos);
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_TRUE(nothingListens(net_.node(id))) << id;
}

TEST_F(RunNetwork, SaysSoWhenAProgramDies) {
  Process& network = start();
  ASSERT_TRUE(network.waitForOut("3 nodes running", 20000ms)) << network.err();
  // Node 3's daemon is found by its config path.
  const int daemon = findProgram(TOVRIN_BIN, net_.dir() + "/3.conf");
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(network.waitForErr("node 3: tovrin (pid " + std::to_string(daemon) +
                                 ") ended with signal 9"));
  // Losing one daemon is reported on stderr but does not stop the run command.
  EXPECT_TRUE(network.running()) << "the other nodes go on";
  network.signal(SIGTERM);
  EXPECT_EQ(network.waitExit(10000ms), 0);
  for (uint32_t id : {1u, 2u}) EXPECT_TRUE(nothingListens(net_.node(id))) << id;
}

TEST_F(RunNetwork, StopsWhatItStartedWhenANodeCannotStart) {
  const NodeSpec& second = net_.node(2);
  // The squatter holds node 2's IRC port, so node 2 cannot start; the run command must exit with 1
  // and leave neither node 1 nor node 2's daemon running.
  LineServer squatter(second.host, second.irc_port);
  ASSERT_TRUE(squatter.listening());
  Process& network = start();
  EXPECT_EQ(network.waitExit(20000ms), 1);
  EXPECT_NE(network.err().find("node 2: IRC port " + second.host + ":" +
                               std::to_string(second.irc_port) + " is already in use"),
            std::string::npos)
      << network.err();
  EXPECT_TRUE(nothingListens(net_.node(1)));
  EXPECT_TRUE(waitFor([&] { return findProgram(TOVRIN_BIN, net_.dir() + "/2.conf") < 0; }));
}

// The shipped examples: every file starts with its own node's line, on the node's own
// address, and the neighbour relation is symmetric.
TEST(Examples, ConfigurationsAreConsistent) {
  // Each file may hold up to five nodes, and missing files are skipped; a line reads "node host",
  // the host must be 127.0.0.<node>, and the same node's line must match in every file.
  for (const std::string example : {"three-nodes", "five-nodes"}) {
    SCOPED_TRACE(example);
    const std::string dir = std::string(SOURCE_DIR) + "/examples/" + example;
    std::map<int, std::set<int>> neighbours;
    std::map<int, std::string> lines;
    for (int id = 1; id <= 5; ++id) {
      std::ifstream in(dir + "/" + std::to_string(id) + ".conf");
      if (!in) continue;
      std::string line;
      bool first = true;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        int node;
        std::string host;
        fields >> node >> host;
        EXPECT_EQ(host, "127.0.0." + std::to_string(node));
        if (lines.count(node)) {
          EXPECT_EQ(lines[node], line) << "node lines differ between files";
        }
        lines[node] = line;
        if (first) {
          EXPECT_EQ(node, id) << "a file starts with its own node";
        } else {
          neighbours[id].insert(node);
        }
        first = false;
      }
    }
    // A file adds an entry only if it lists at least one neighbour after its own line.
    ASSERT_EQ(neighbours.size(), example == "three-nodes" ? 3u : 5u);
    for (const auto& [id, theirs] : neighbours) {
      // For each neighbour a node lists, that node must list it back.
      for (int other : theirs) EXPECT_EQ(neighbours[other].count(id), 1u) << id << "-" << other;
    }
  }
}

}  // namespace
