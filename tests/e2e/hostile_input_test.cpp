// Hostile input on every port of a node: garbage, NUL bytes, lines of 10 KB, half-open
// connections and bursts of connections on the control and IRC ports, and garbage datagrams of
// every length on the routing port. Afterwards both programs are alive, keep what they knew,
// and serve a normal client and a normal neighbour.
#include <gmock/gmock.h>
#include <sys/socket.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

constexpr Millis kRegistration = 12000ms;
constexpr Millis kSettle = 30000ms;

std::string garbage(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

// What a TCP port of a node is fed, one connection per entry.
std::vector<std::string> hostileStreams() {
  std::mt19937 random(7);
  const std::string tenKb(10240, 'A');
  return {
      garbage(random, 65536),
      std::string(4096, '\0'),
      std::string("NICK a\0b\r\nUSER x\0 y z :w\r\n", 26) + std::string(100, '\0') + "\r\n",
      tenKb + "\r\n",
      "PRIVMSG alice :" + tenKb + "\r\n",
      "NEXTHOP " + tenKb + "\nADDUSER " + tenKb + "\n",
      std::string(3000, '\n') + std::string(3000, '\r') + std::string(3000, ' '),
      tenKb,  // never finished
  };
}

void attackTcpPort(const NodeSpec& node, uint16_t port) {
  for (const std::string& stream : hostileStreams()) {
    LineClient c;
    ASSERT_TRUE(c.connect(node.host, port, 3000ms, node.host));
    c.sendRaw(stream);
    c.close();
  }
  // Half-open: connections that say nothing, or half a line and then stop writing, held while
  // the next ones come and go.
  std::vector<LineClient> held(3);
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i].connect(node.host, port, 3000ms, node.host));
  }
  held[1].sendRaw("NICK half");
  held[2].sendRaw("USER a b c :half");
  ::shutdown(held[2].fd(), SHUT_WR);
  // A burst of connections that close at once, some with a byte sent.
  for (int i = 0; i < 100; ++i) {
    LineClient c;
    ASSERT_TRUE(c.connect(node.host, port, 3000ms, node.host));
    if (i % 2 == 0) c.sendRaw("X");
  }
}

std::vector<std::vector<uint8_t>> hostileDatagrams(uint32_t from) {
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> out;
  for (std::size_t size : {0u, 1u, 11u, 12u, 23u, 24u, 25u, 511u, 512u, 513u, 2048u}) {
    const std::string bytes = garbage(random, size);
    out.emplace_back(bytes.begin(), bytes.end());
  }
  // Valid headers with counts that point far past the datagram, and an advertisement whose
  // names hold no NUL at all.
  Datagram huge;
  huge.nodeID = from;
  huge.seqnum = 1;
  std::vector<uint8_t> bytes = huge.encode();
  for (std::size_t at : {12u, 16u, 20u}) bytes[at] = 0xFF;
  out.push_back(bytes);
  Datagram names;
  names.nodeID = from;
  names.seqnum = 2;
  names.users = {std::string(12, 'u')};
  names.channels = {std::string(12, '#')};
  out.push_back(names.encode());
  out.push_back(deadNoticeBytes(1));
  out.push_back(ackBytes(from, 0xFFFFFFFFu));
  return out;
}

TEST(HostileInput, BothProgramsSurviveEveryPortAndServeAClientAndANeighbour) {
  // Node 1 under attack, node 2 its normal neighbour, node 3 a neighbour that sends garbage.
  TestNetwork net({1, 2, 3});
  auto daemon1 = startTovrin(net, 1, {2, 3});
  auto daemon2 = startTovrin(net, 2, {1});
  auto chat1 = startQuellan(net, 1, {2, 3});
  auto chat2 = startQuellan(net, 2, {1});
  UdpPeer fake(net.node(3).host, net.node(3).routing_port);
  ASSERT_TRUE(fake.bound());
  const NodeSpec& one = net.node(1);

  LineClient alice;
  ASSERT_TRUE(alice.connect(one.host, one.irc_port));
  alice.sendLine("NICK alice");
  alice.sendLine("USER alice host server :Alice");
  ASSERT_EQ(alice.readLines(3, kRegistration).size(), 3u);

  attackTcpPort(one, one.local_port);
  attackTcpPort(one, one.irc_port);
  UdpPeer stranger(one.host, 0);
  for (int round = 0; round < 20; ++round) {
    for (const auto& d : hostileDatagrams(3)) {
      fake.sendTo(one.host, one.routing_port, d);
      stranger.sendTo(one.host, one.routing_port, d);
    }
  }

  ASSERT_TRUE(daemon1->running());
  ASSERT_TRUE(chat1->running());
  ASSERT_TRUE(daemon2->running());
  ASSERT_TRUE(chat2->running());

  // The daemon still answers on a control connection of its own.
  LineClient control;
  ASSERT_TRUE(control.connect(one.host, one.local_port, 3000ms, one.host));
  control.sendLine("USERTABLE");
  const auto head = control.readLine();
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, ::testing::StartsWith("OK "));

  // A new client on the attacked node and one on its neighbour talk both ways.
  // The burst's last connections hold client entries until the server has read their close; a
  // connection turned away meanwhile is closed at once, and is tried again.
  LineClient carol;
  ASSERT_TRUE(waitFor(
      [&] {
        carol = LineClient();
        if (!carol.connect(one.host, one.irc_port)) return false;
        carol.sendLine("LIST");
        return carol.readLines(2, 1000ms).size() == 2u;
      },
      10000ms));
  carol.sendLine("NICK carol");
  carol.sendLine("USER carol host server :Carol");
  ASSERT_EQ(carol.readLines(3, kRegistration).size(), 3u);
  LineClient bob;
  ASSERT_TRUE(bob.connect(net.node(2).host, net.node(2).irc_port));
  bob.sendLine("NICK bob");
  bob.sendLine("USER bob host server :Bob");
  ASSERT_EQ(bob.readLines(3, kRegistration).size(), 3u);

  int round = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        carol.sendLine("PRIVMSG bob :hello " + std::to_string(++round));
        const auto line = bob.readLine(1000ms);
        while (carol.readLine(10ms)) {
        }
        return line && line->find(":carol PRIVMSG bob :hello ") == 0;
      },
      kSettle));
  while (bob.readLine(200ms)) {
  }
  bob.sendLine("PRIVMSG alice :still here?");
  const auto got = alice.readLine(5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ":bob PRIVMSG alice :still here?");

  EXPECT_TRUE(daemon1->running());
  EXPECT_TRUE(chat1->running());
}

}  // namespace
