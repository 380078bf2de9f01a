// The test support itself: addresses, ports, processes, sockets and the datagram layout that
// every end-to-end test relies on.
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <set>

namespace {

using namespace harness;

// Joins the first `count` bytes, or fewer if the vector is shorter, as two-digit lowercase hex
// with one space between; for {1, 255} it gives "01 ff". The 4-byte buffer fits a space, two
// digits and the terminating NUL.
std::string hex(const std::vector<uint8_t>& bytes, std::size_t count) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

TEST(Harness, NetworksGetTheirOwnAddressesAndFreePorts) {
  TestNetwork first({1, 2, 3});
  TestNetwork second({1, 2});
  // Everything up to and including the last dot, so node ids become the last part of each host
  // address.
  const std::string prefix = first.node(1).host.substr(0, first.node(1).host.rfind('.') + 1);
  EXPECT_EQ(first.node(1).host, prefix + "1");
  EXPECT_EQ(first.node(3).host, prefix + "3");
  // Both networks are alive at once, so their addresses must not overlap even though both use id
  // 1.
  EXPECT_NE(second.node(1).host, first.node(1).host) << "two live networks share addresses";
  for (uint32_t id : {1u, 2u, 3u}) {
    const NodeSpec& n = first.node(id);
    EXPECT_NE(n.local_port, n.irc_port);
    // Each picked port can be taken by the program that is to use it.
    LineServer control(n.host, n.local_port);
    LineServer irc(n.host, n.irc_port);
    UdpPeer routing(n.host, n.routing_port);
    EXPECT_TRUE(control.listening() && irc.listening() && routing.bound()) << n.host;
  }
}

TEST(Harness, ConfigFilesListSelfThenNeighbours) {
  std::string dir;
  {
    // The network lives only in this block; its directory is checked after it is destroyed.
    TestNetwork net({4, 7, 9});
    dir = net.dir();
    // Neighbours are passed as 9 then 4, and the file must keep that order rather than sort them.
    const std::string path = net.writeConfig(7, {9, 4});
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content,
              net.configLine(7) + "\n" + net.configLine(9) + "\n" + net.configLine(4) + "\n");
    const NodeSpec& n = net.node(9);
    EXPECT_EQ(net.configLine(9), "9 " + n.host + " " + std::to_string(n.routing_port) + " " +
                                     std::to_string(n.local_port) + " " +
                                     std::to_string(n.irc_port));
  }
  EXPECT_FALSE(std::ifstream(dir + "/7.conf").good()) << "directory left behind";
}

TEST(Harness, LineServerAndClientRoundTrip) {
  TestNetwork net({1, 2});
  const NodeSpec& server = net.node(1);
  LineServer listener(server.host, server.irc_port);
  ASSERT_TRUE(listener.listening());
  LineClient client;
  ASSERT_TRUE(client.connect(server.host, server.irc_port, 3000ms, net.node(2).host));
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());

  // One line split across two writes, ending in CRLF, then a second line ending in a bare LF:
  // readLine must join the parts and accept both endings.
  client.sendRaw("NICK al");
  client.sendRaw("ice\r\nUSER a b c :d\n");
  EXPECT_EQ(accepted->readLine(), "NICK alice");
  EXPECT_EQ(accepted->readLine(), "USER a b c :d");
  // Both lines were consumed whole, with no empty line left over from the CR.
  EXPECT_TRUE(accepted->silentFor(50ms));

  accepted->sendLine("one");
  accepted->sendLine("two");
  // silentFor returns false as soon as a line arrives, and that line must still be returned by the
  // readLines below.
  EXPECT_FALSE(client.silentFor(1000ms));
  EXPECT_EQ(client.readLines(2), (std::vector<std::string>{"one", "two"}))
      << "a line that broke the silence is kept";

  accepted->close();
  EXPECT_TRUE(client.waitClosed());
  client.sendLine("to nobody");  // must not end the test process
}

TEST(Harness, ClientConnectsFromTheGivenAddress) {
  TestNetwork net({1, 2});
  LineServer listener(net.node(1).host, net.node(1).irc_port);
  LineClient client;
  ASSERT_TRUE(client.connect(net.node(1).host, net.node(1).irc_port, 3000ms, net.node(2).host));
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // The accepted socket's peer address must be node 2's host, the local address given to connect.
  ASSERT_EQ(::getpeername(accepted->fd(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), net.node(2).host);
}

TEST(Harness, ConnectGivesUpWhenNothingListens) {
  TestNetwork net({1});
  LineClient client;
  // With nothing listening, connect fails within the 100 ms limit and leaves the client
  // unconnected.
  EXPECT_FALSE(client.connect(net.node(1).host, net.node(1).irc_port, 100ms));
  EXPECT_FALSE(client.connected());
}

TEST(Harness, UdpPeersRoundTrip) {
  TestNetwork net({1, 2});
  UdpPeer a(net.node(1).host, net.node(1).routing_port);
  UdpPeer b(net.node(2).host, net.node(2).routing_port);
  a.sendTo(net.node(2).host, net.node(2).routing_port, ackBytes(1, 7));
  a.sendTo(net.node(2).host, net.node(2).routing_port, deadNoticeBytes(5));
  // receiveMatching reads past datagrams that fail the predicate, here the ACK sent first.
  auto notice =
      b.receiveMatching([](const auto& bytes) { return Datagram::decode(bytes).isDeadNotice(); });
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(Datagram::decode(*notice).nodeID, 5u);
  // The skipped ACK is dropped, not queued, so nothing is left to receive.
  EXPECT_FALSE(b.receive(50ms).has_value()) << "the ACK was passed over, not kept";
}

TEST(Harness, ExampleAdvertisementByteForByte) {
  Datagram d;
  d.ttl = 120;
  d.nodeID = 3;
  d.seqnum = 5;
  d.links = {1, 2};
  d.users = {"alice"};
  d.channels = {"#c"};
  const auto bytes = d.encode();
  // Every encoded datagram has a fixed size of 512 bytes, whatever it holds.
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(hex(bytes, 56),
            "01 78 00 00 00 00 00 03 00 00 00 05 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 01 "
            "00 00 00 02 61 6c 69 63 65 00 00 00 00 00 00 00 23 63 00 00 00 00 00 00 00 00 00 00");
  // All bytes after the encoded fields are zero padding.
  for (std::size_t i = 56; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;

  const Datagram back = Datagram::decode(bytes);
  EXPECT_TRUE(back.isAdvertisement());
  EXPECT_EQ(back.links, d.links);
  EXPECT_EQ(back.users, d.users);
  EXPECT_EQ(back.channels, d.channels);
}

TEST(Harness, AckNoticeAndNamesLayout) {
  const auto ack = ackBytes(0x01020304, 9);
  EXPECT_EQ(hex(ack, 12), "01 78 00 01 01 02 03 04 00 00 00 09");
  const auto notice = deadNoticeBytes(6);
  EXPECT_EQ(hex(notice, 12), "01 00 00 00 00 00 00 06 00 00 00 00");
  // ACKs and dead notices use only the first 12 bytes; the rest of the 512 must be zero.
  for (const auto* bytes : {&ack, &notice}) {
    ASSERT_EQ(bytes->size(), 512u);
    for (std::size_t i = 12; i < 512; ++i) ASSERT_EQ((*bytes)[i], 0) << "at " << i;
  }
  EXPECT_TRUE(Datagram::decode(ack).isAck());
  EXPECT_TRUE(Datagram::decode(notice).isDeadNotice());

  Datagram d;
  d.nodeID = 1;
  d.seqnum = 1;
  d.users = {"twelve_chars", "thirteen_char"};
  const Datagram back = Datagram::decode(d.encode());
  // A user name keeps at most 12 characters: "twelve_chars" survives whole, while "thirteen_char"
  // loses its last letter.
  EXPECT_EQ(back.users, (std::vector<std::string>{"twelve_chars", "thirteen_cha"}));

  // Counts that run past the datagram are decoded only as far as the bytes go.
  auto oversized = d.encode();
  // Overwriting this byte makes a count claim far more entries than the datagram holds.
  oversized[19] = 200;
  // Decoding stops where the bytes end: (512 - 24) / 12 = 40 names.
  EXPECT_EQ(Datagram::decode(oversized).users.size(), (512u - 24u) / 12u);
}

TEST(Harness, ProcessStatusAndOutput) {
  Process shell("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  // waitExit returns the exit status, and the captured stdout and stderr stay readable after exit.
  EXPECT_EQ(shell.waitExit(), 3);
  EXPECT_EQ(shell.out(), "out\n");
  EXPECT_EQ(shell.err(), "err\n");
  EXPECT_FALSE(shell.running());

  Process sleeper("/bin/sleep", {"30"});
  EXPECT_TRUE(sleeper.running());
  // With a timeout, -1 means the process has not exited yet.
  EXPECT_EQ(sleeper.waitExit(50ms), -1) << "still running";
  sleeper.signal(SIGTERM);
  // Without a timeout it waits for the end; a death by signal also gives -1.
  EXPECT_EQ(sleeper.waitExit(), -1) << "ended by a signal";
  EXPECT_FALSE(sleeper.running());

  Process missing("/nonexistent/program", {});
  // A program that cannot be executed reports 127, as a shell does.
  EXPECT_EQ(missing.waitExit(), 127);
}

TEST(Harness, ProcessIsReapedWhenDestroyed) {
  int pid;
  {
    Process sleeper("/bin/sleep", {"30"});
    pid = sleeper.pid();
    ASSERT_TRUE(sleeper.running());
  }
  // kill with signal 0 fails once the pid is gone, so the destructor must have killed and reaped
  // the child.
  EXPECT_EQ(::kill(pid, 0), -1) << "neither running nor a zombie";
}

TEST(Harness, ProcessOutputIsWaitedFor) {
  Process shell("/bin/sh", {"-c", "sleep 0.1; echo ready; sleep 30"});
  // waitForOut blocks until the text appears in stdout, here after about 0.1 s.
  EXPECT_TRUE(shell.waitForOut("ready"));
  EXPECT_FALSE(shell.waitForErr("never", 50ms));
}

TEST(Harness, SocketsOfTheTestAreNotInherited) {
  TestNetwork net({1});
  const NodeSpec& n = net.node(1);
  auto listener = std::make_unique<LineServer>(n.host, n.irc_port);
  ASSERT_TRUE(listener->listening());
  Process sleeper("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.running());
  // The child started while the listener was open must not have inherited it, so closing the
  // test's copy frees the port and connect fails.
  listener.reset();
  LineClient client;
  EXPECT_FALSE(client.connect(n.host, n.irc_port, 100ms))
      << "the child still holds the listening socket";
}

}  // namespace
