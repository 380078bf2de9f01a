// Real IRC clients from Debian on a three-node line 1 - 2 - 3 whose chat servers run as the run
// command starts them (welcome mode, room for 100 clients). Each client talks in one channel
// with a plain line client on another node. A test whose client is not installed is skipped.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

constexpr Millis kRegistration = 12000ms;
// Routes of a three-node line with advertisements every second settle within a few seconds.
constexpr Millis kSettle = 40000ms;
const std::string kChannel = "#nimbrel";
const std::string kClientsDir = std::string(SOURCE_DIR) + "/tests/clients";

bool installed(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Lines until one holds `needle`; false if none came in time.
bool readUntil(LineClient& client, const std::string& needle, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto line = client.readLine(std::chrono::duration_cast<Millis>(deadline - now));
    if (!line) return false;
    if (line->find(needle) != std::string::npos) return true;
  }
}

// How often `needle` stands in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Writes one command into a client's FIFO once the client has it open for reading.
bool writeFifo(const std::string& path, const std::string& text, Millis timeout = 10000ms) {
  return waitFor(
      [&] {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const std::string line = text + "\n";
        const bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        return whole;
      },
      timeout);
}

// Until `needle` stands in the file at `path`.
bool fileGets(const std::string& path, const std::string& needle, Millis timeout) {
  return waitFor([&] { return slurp(path).find(needle) != std::string::npos; }, timeout);
}

class RealClients : public ::testing::Test {
 protected:
  RealClients() : net_({1, 2, 3}) {}

  void startNetwork() {
    const std::vector<std::vector<uint32_t>> links{{2}, {1, 3}, {2}};
    for (uint32_t id = 1; id <= 3; ++id) daemons_.push_back(startTovrin(net_, id, links[id - 1]));
    // -v 1: every command line the server reads is traced, so the test can count the pings.
    for (uint32_t id = 1; id <= 3; ++id) {
      servers_.push_back(
          startQuellan(net_, id, links[id - 1], {"--welcome", "--max-clients", "100", "-v", "1"}));
    }
    for (auto& server : servers_) ASSERT_TRUE(server->running()) << server->err();
  }

  const NodeSpec& node(uint32_t id) const { return net_.node(id); }
  Process& server(uint32_t id) { return *servers_[id - 1]; }

  // A plain client, registered and in the channel.
  LineClient member(uint32_t id, const std::string& nick) {
    LineClient client;
    EXPECT_TRUE(client.connect(node(id).host, node(id).irc_port));
    client.sendLine("NICK " + nick);
    client.sendLine("USER " + nick + " host server :Plain " + nick);
    EXPECT_TRUE(readUntil(client, " 376 " + nick + " ", kRegistration)) << nick;
    client.sendLine("JOIN " + kChannel);
    EXPECT_TRUE(readUntil(client, " 366 " + nick + " ", kRegistration)) << nick;
    return client;
  }

  // A directory of the network's own for a client's home, logs and FIFOs.
  std::string clientHome(const std::string& name) {
    const std::string dir = net_.dir() + "/" + name;
    fs::create_directories(dir);
    return dir;
  }

  TestNetwork net_;
  std::vector<std::unique_ptr<Process>> daemons_;
  std::vector<std::unique_ptr<Process>> servers_;
};

TEST_F(RealClients, PythonIrcBotJoinsOnWelcomeAndTalksWithAnotherNode) {
  if (!installed("/usr/bin/python3") ||
      !fs::exists("/usr/lib/python3/dist-packages/irc/client.py")) {
    GTEST_SKIP() << "Debian's python3-irc is not installed (apt-get install python3-irc)";
  }
  startNetwork();
  LineClient bob = member(2, "bob");
  Process bot("/usr/bin/python3", {kClientsDir + "/python_irc_client.py", node(1).host,
                                   std::to_string(node(1).irc_port), "pybot", kChannel,
                                   "hello from python", "bob", "hello pybot", "40"});
  ASSERT_TRUE(waitFor(
      [&] {
        return readUntil(bob, ":pybot PRIVMSG " + kChannel + " :hello from python", 1000ms) ||
               !bot.running();
      },
      kSettle));
  ASSERT_TRUE(bot.running()) << bot.out() << bot.err();
  // Said until the bot has heard it: the way back may settle a moment later.
  ASSERT_TRUE(waitFor(
      [&] {
        bob.sendLine("PRIVMSG " + kChannel + " :hello pybot");
        return bot.waitExit(1000ms) == 0 || !bot.running();
      },
      kSettle));
  EXPECT_EQ(bot.waitExit(), 0) << bot.out() << bot.err();
  EXPECT_THAT(bot.out(), ::testing::HasSubstr("welcome: Welcome to the Internet Relay Network"));
}

TEST_F(RealClients, WeechatTalksTwoHopsAwayAndStaysThroughPingRounds) {
  if (!installed("/usr/bin/weechat-headless")) {
    GTEST_SKIP() << "weechat-headless is not installed (apt-get install weechat-headless)";
  }
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/weechat/plugins/fifo.so") &&
      !fs::exists("/usr/lib/weechat/plugins/fifo.so")) {
    GTEST_SKIP() << "weechat's FIFO plugin is not installed (apt-get install weechat-plugins)";
  }
  startNetwork();
  LineClient carol = member(3, "carol");
  const std::string home = clientHome("weechat");
  const std::string fifo = home + "/fifo";
  const std::string address = node(1).host + "/" + std::to_string(node(1).irc_port);
  // A lag check every second, a reconnection after ten seconds without PONG.
  const std::string setup =
      "/set fifo.file.path " + fifo + ";/set fifo.file.enabled on" + ";/set logger.file.path " +
      home + "/logs;/set logger.file.flush_delay 0" +
      ";/set irc.network.lag_check 1;/set irc.network.lag_reconnect 10" + ";/server add nimbrel " +
      address + " -notls" +
      ";/set irc.server.nimbrel.nicks wee;/set irc.server.nimbrel.username wee" +
      ";/set irc.server.nimbrel.autojoin " + kChannel + ";/connect nimbrel";
  Process weechat("/usr/bin/weechat-headless", {"--dir", home, "--stdout", "-r", setup});
  const std::string channelLog = home + "/logs/irc.nimbrel." + kChannel + ".weechatlog";

  ASSERT_TRUE(waitFor(
      [&] {
        carol.sendLine("PRIVMSG " + kChannel + " :hello weechat");
        return fileGets(channelLog, "hello weechat", 1000ms);
      },
      kSettle))
      << weechat.out() << slurp(home + "/logs/irc.server.nimbrel.weechatlog");
  ASSERT_TRUE(writeFifo(fifo, "irc.server.nimbrel */msg " + kChannel + " hello carol"));
  EXPECT_TRUE(readUntil(carol, ":wee PRIVMSG " + kChannel + " :hello carol", 10000ms));

  // Several lag checks, each answered: weechat stays on its first connection.
  EXPECT_TRUE(waitFor([&] { return occurrences(server(1).out(), "]: PING ") >= 4; }, 20000ms))
      << server(1).out();
  ASSERT_TRUE(writeFifo(fifo, "irc.server.nimbrel */msg " + kChannel + " still here"));
  EXPECT_TRUE(readUntil(carol, ":wee PRIVMSG " + kChannel + " :still here", 10000ms));
  EXPECT_EQ(occurrences(server(1).out(), "]: NICK wee"), 1) << "weechat connected only once";
  EXPECT_TRUE(weechat.running());
}

// A tmux server of the test's own, killed with everything in it when the test ends.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    Process tmux("/usr/bin/tmux", args);
    return tmux.waitExit(5000ms) == 0;
  }
  bool type(const std::string& line) { return run({"send-keys", "-t", "irc", line, "Enter"}); }

 private:
  std::string socket_;
};

TEST_F(RealClients, IrssiUnderTmuxConnectsWithItsCapRequestAndTalks) {
  if (!installed("/usr/bin/irssi") || !installed("/usr/bin/tmux")) {
    GTEST_SKIP() << "irssi or tmux is not installed (apt-get install irssi tmux)";
  }
  startNetwork();
  LineClient dave = member(3, "dave");
  const std::string home = clientHome("irssi");
  std::ofstream(home + "/config") << "settings = {\n"
                                     "  core = {\n"
                                     "    nick = \"irssinick\"; user_name = \"irssi\";\n"
                                     "    real_name = \"Irssi User\";\n"
                                     "  };\n"
                                     "  \"fe-common/core\" = {\n"
                                     "    autolog = \"yes\"; autolog_level = \"all\";\n"
                                     "    autolog_path = \""
                                  << home
                                  << "/logs/$0.log\";\n"
                                     "  };\n"
                                     "};\n";
  Tmux tmux(home + "/tmux.sock");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "irc", "-x", "160", "-y", "40",
                        "/usr/bin/irssi --home=" + home}));
  const std::string channelLog = home + "/logs/" + kChannel + ".log";
  // Lag checks every second; ten seconds without PONG would end the connection.
  ASSERT_TRUE(tmux.type("/set lag_check_time 1s"));
  ASSERT_TRUE(tmux.type("/set lag_max_before_disconnect 10s"));
  ASSERT_TRUE(waitFor(
      [&] {
        return tmux.type("/connect " + node(1).host + " " + std::to_string(node(1).irc_port)) &&
               waitFor(
                   [&] { return server(1).out().find("]: NICK irssinick") != std::string::npos; },
                   2000ms);
      },
      10000ms))
      << server(1).out();
  ASSERT_TRUE(waitFor(
      [&] {
        tmux.type("/join " + kChannel);
        return fileGets(channelLog, "irssinick", 1000ms);
      },
      kRegistration))
      << slurp(channelLog);

  ASSERT_TRUE(waitFor(
      [&] {
        dave.sendLine("PRIVMSG " + kChannel + " :hello irssi");
        return fileGets(channelLog, "hello irssi", 1000ms);
      },
      kSettle))
      << slurp(channelLog);
  ASSERT_TRUE(tmux.type("/msg " + kChannel + " hello dave"));
  EXPECT_TRUE(readUntil(dave, ":irssinick PRIVMSG " + kChannel + " :hello dave", 10000ms));

  EXPECT_THAT(server(1).out(), ::testing::HasSubstr("]: CAP LS"))
      << "irssi asked for capabilities as it does by default";
  EXPECT_TRUE(waitFor([&] { return occurrences(server(1).out(), "]: PING ") >= 3; }, 20000ms))
      << server(1).out();
  ASSERT_TRUE(tmux.type("/msg " + kChannel + " still here"));
  EXPECT_TRUE(readUntil(dave, ":irssinick PRIVMSG " + kChannel + " :still here", 10000ms));
  EXPECT_EQ(occurrences(server(1).out(), "]: NICK irssinick"), 1) << "irssi connected only once";
}

TEST_F(RealClients, IiJoinsThroughItsFifoAndTalksTwoHopsAway) {
  if (!installed("/usr/bin/ii")) GTEST_SKIP() << "ii is not installed (apt-get install ii)";
  startNetwork();
  LineClient erin = member(3, "erin");
  const std::string home = clientHome("ii");
  Process ii("/usr/bin/ii", {"-s", node(1).host, "-p", std::to_string(node(1).irc_port), "-n",
                             "iinick", "-f", "Ii User", "-i", home});
  const std::string serverDir = home + "/" + node(1).host;
  const std::string channelDir = serverDir + "/" + kChannel;
  ASSERT_TRUE(waitFor(
      [&] {
        writeFifo(serverDir + "/in", "/j " + kChannel, 1000ms);
        return fileGets(channelDir + "/out", "iinick", 1000ms);
      },
      kRegistration))
      << slurp(serverDir + "/out");
  EXPECT_THAT(slurp(channelDir + "/out"), ::testing::HasSubstr("iinick(iinick@"))
      << "the JOIN shows who joined, not a blank line";

  // A message is sent with the sender's bare nick as its prefix, also in welcome mode (a remote
  // sender's user and host are not known here): ii files such a line under its server, not its
  // channel, and without the sender.
  ASSERT_TRUE(waitFor(
      [&] {
        erin.sendLine("PRIVMSG " + kChannel + " :hello ii");
        return fileGets(serverDir + "/out", "hello ii", 1000ms) ||
               fileGets(channelDir + "/out", "hello ii", 10ms);
      },
      kSettle))
      << slurp(serverDir + "/out");
  ASSERT_TRUE(writeFifo(channelDir + "/in", "hello erin"));
  EXPECT_TRUE(readUntil(erin, ":iinick PRIVMSG " + kChannel + " :hello erin", 10000ms));
  EXPECT_TRUE(ii.running());
}

}  // namespace
