// A chat server with room for 200 clients on a real network: all of them in one channel, the
// 201st turned away, and the nicks beyond what one advertisement carries still served locally
// without upsetting the pairing of the daemon's answers.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using ::testing::HasSubstr;

constexpr int kClients = 200;
constexpr Millis kRegistration = 12000ms;
constexpr Millis kSettle = 40000ms;
constexpr Millis kFanOut = 20000ms;

std::string nickOf(int i) {
  char nick[16];
  std::snprintf(nick, sizeof(nick), "c%03d", i);
  return nick;
}

// Reads until a line containing `needle` comes; false if none in time.
bool readUntil(LineClient& client, const std::string& needle, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    const auto line = client.readLine(left);
    if (!line) return false;
    if (line->find(needle) != std::string::npos) return true;
  }
  return false;
}

// Channel messages read by `client` until `count` came or the time is up; other lines (JOIN
// notices of later members) are passed over.
int channelMessagesRead(LineClient& client, int count, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int got = 0;
  while (got < count && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    const auto line = client.readLine(left);
    if (!line) break;
    if (line->find(" PRIVMSG #all :") != std::string::npos) ++got;
  }
  return got;
}

class Capacity : public ::testing::Test {
 protected:
  Capacity() : net_({1, 2}) {}

  void SetUp() override {
    daemon1_ = startTovrin(net_, 1, {2});
    daemon2_ = startTovrin(net_, 2, {1});
    server1_ = startQuellan(net_, 1, {2}, {"--max-clients", std::to_string(kClients)});
    server2_ = startQuellan(net_, 2, {1});
    ASSERT_TRUE(server1_->running() && server2_->running());
  }

  LineClient connectTo(uint32_t id) {
    LineClient client;
    EXPECT_TRUE(client.connect(net_.node(id).host, net_.node(id).irc_port));
    return client;
  }

  static void sendRegistration(LineClient& client, const std::string& nick) {
    client.sendLine("NICK " + nick);
    client.sendLine("USER " + nick + " host server :Real " + nick);
  }

  TestNetwork net_;
  std::unique_ptr<Process> daemon1_, daemon2_, server1_, server2_;
};

TEST_F(Capacity, TwoHundredClientsInOneChannelAndTheNextOneTurnedAway) {
  LineClient far = connectTo(2);
  sendRegistration(far, "far");
  ASSERT_TRUE(readUntil(far, " 376 far ", kRegistration));

  // The channel first, while the daemon still has room to advertise it.
  std::vector<LineClient> clients;
  for (int i = 1; i <= kClients; ++i) {
    clients.push_back(connectTo(1));
    sendRegistration(clients.back(), nickOf(i));
    clients.back().sendLine("JOIN #all");
    ASSERT_TRUE(readUntil(clients.back(), " 366 " + nickOf(i) + " #all ", kRegistration))
        << nickOf(i);
  }

  LineClient extra = connectTo(1);
  EXPECT_TRUE(extra.waitClosed(5000ms)) << "the 201st connection is closed at once";

  for (int i = 0; i < kClients; ++i) {
    clients[static_cast<std::size_t>(i)].sendLine("PRIVMSG #all :hello from " + nickOf(i + 1));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(channelMessagesRead(clients[static_cast<std::size_t>(i)], kClients - 1, kFanOut),
              kClients - 1)
        << nickOf(i + 1) << " missed messages of the others";
  }

  EXPECT_TRUE(server1_->waitForErr("reachable on this node only"))
      << "the chat server says that its nicks outgrow one advertisement";
  EXPECT_THAT(daemon1_->err(), HasSubstr("refused"));

  // Dozens of registrations went unanswered; a question asked now must still get its own
  // answer, not one meant for another.
  LineClient& sender = clients[1];
  ASSERT_TRUE(waitFor(
      [&] {
        sender.sendLine("PRIVMSG far :across");
        return readUntil(far, ":c002 PRIVMSG far :across", 1500ms);
      },
      kSettle));

  // A nick the daemon refused is unknown beyond its node; an advertised one is reachable.
  clients.back().sendLine("QUIT");  // an entry for the neighbour's FORWARD connection
  ASSERT_TRUE(waitFor(
      [&] {
        far.sendLine("PRIVMSG c001 :back");
        return readUntil(clients[0], ":far PRIVMSG c001 :back", 1500ms);
      },
      kSettle));
  far.sendLine("PRIVMSG c150 :unknown here");
  EXPECT_TRUE(readUntil(far, " 401 c150 :No such nick/channel", 5000ms));
}

// Descriptors numbered beyond select's limit of 1024 are served like the first ones.
TEST(CapacityBeyondSelect, ClientsOnDescriptorsAbove1024AreServed) {
  constexpr int kMany = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kMany + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kMany + 100);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kMany + 100)
    GTEST_SKIP() << "this test needs " << kMany + 100 << " descriptors";

  TestNetwork net({1});
  auto daemon = startTovrin(net, 1, {});
  auto server = startQuellan(net, 1, {}, {"--max-clients", std::to_string(kMany)});
  ASSERT_TRUE(server->running()) << server->err();
  std::vector<LineClient> clients(kMany);
  for (auto& client : clients) {
    ASSERT_TRUE(client.connect(net.node(1).host, net.node(1).irc_port));
  }
  // The first and the last: the server's descriptors for them lie on either side of 1024.
  for (LineClient* client : {&clients.front(), &clients.back()}) {
    client->sendLine("LIST");
    const auto reply = client->readLine(5000ms);
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, HasSubstr(" 321  Channel :Users Name"));
  }
  LineClient extra;
  ASSERT_TRUE(extra.connect(net.node(1).host, net.node(1).irc_port));
  EXPECT_TRUE(extra.waitClosed(5000ms));
  EXPECT_TRUE(server->running());
}

}  // namespace
