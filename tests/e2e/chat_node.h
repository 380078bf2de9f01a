// One node's chat server under test with a stand-in for its daemon: a listener on the node's
// control port that records the control lines and answers them as the daemon does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace chat {

using namespace harness;
using Lines = std::vector<std::string>;

inline std::string localHostName() {
  char name[64] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// Registration can wait on the resolver for the client's host name; the server is blocked
// meanwhile, so replies after a USER get a generous deadline.
constexpr Millis kAfterLookup = 12000ms;

class FakeDaemon {
 public:
  FakeDaemon(const NodeSpec& node)
      : server_(std::make_unique<LineServer>(node.host, node.local_port)) {}
  bool listening() const { return server_->listening(); }
  // Takes the chat server's connection.
  bool acceptLink(Millis timeout = 5000ms) {
    auto link = server_->accept(timeout);
    if (!link) return false;
    link_ = std::move(*link);
    return true;
  }
  LineClient& link() { return link_; }
  // The next control line, answered "OK" when it registers or removes a name.
  std::optional<std::string> next(Millis timeout = kAfterLookup) {
    auto line = link_.readLine(timeout);
    if (line && isRegistration(*line)) link_.sendLine("OK");
    return line;
  }
  Lines take(std::size_t count, Millis timeout = kAfterLookup) {
    Lines lines;
    while (lines.size() < count) {
      auto line = next(timeout);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }
  void stop() {
    link_.close();
    server_.reset();
  }
  void restart(const NodeSpec& node) {
    server_ = std::make_unique<LineServer>(node.host, node.local_port);
  }

 private:
  static bool isRegistration(const std::string& line) {
    for (const char* word : {"ADDUSER ", "REMOVEUSER ", "ADDCHAN ", "REMOVECHAN "}) {
      if (line.rfind(word, 0) == 0) return true;
    }
    return false;
  }
  std::unique_ptr<LineServer> server_;
  LineClient link_;
};

// Node 1 alone, its chat server connected to a fake daemon.
class ChatNode : public ::testing::Test {
 protected:
  ChatNode() : net_({1}), daemon_(net_.node(1)) {}

  void SetUp() override {
    ASSERT_TRUE(daemon_.listening());
    server_ = startQuellan(net_, 1, {});
    ASSERT_TRUE(daemon_.acceptLink());
    ASSERT_TRUE(server_->running()) << server_->err();
  }

  const NodeSpec& node() const { return net_.node(1); }

  LineClient connectClient() {
    LineClient client;
    EXPECT_TRUE(client.connect(node().host, node().irc_port));
    return client;
  }

  Lines motdFor(const std::string& nick) const {
    return {":" + server() + " 375 " + nick + " :- " + server() + " Message of the day - ",
            ":" + server() + " 372 " + nick + " :- Welcome to Nimbrel IRC Server v0.1",
            ":" + server() + " 376 " + nick + " :End of /MOTD command"};
  }

  // A registered client; the MOTD and the daemon's ADDUSER are read away.
  LineClient registered(const std::string& nick) {
    LineClient client = registeredWithoutDaemon(nick);
    EXPECT_EQ(daemon_.next(), "ADDUSER " + nick);
    return client;
  }

  // A registered client while the daemon is away: nothing to read from the daemon.
  LineClient registeredWithoutDaemon(const std::string& nick) {
    LineClient client = connectClient();
    client.sendLine("NICK " + nick);
    client.sendLine("USER " + nick + "u host server :Real " + nick);
    EXPECT_EQ(client.readLines(3, kAfterLookup), motdFor(nick));
    return client;
  }

  std::string server() const { return host_; }

  TestNetwork net_;
  FakeDaemon daemon_;
  std::unique_ptr<Process> server_;
  std::string host_ = localHostName();
};

}  // namespace chat
