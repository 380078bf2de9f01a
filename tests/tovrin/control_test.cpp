#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_peer.h"
#include "network_view.h"
#include "tovrin.h"

namespace {

using control_peer::drain;

// The lines handed to the command handler, as its verbose trace shows them for slot 0.
std::vector<std::string> tracedCommands(const std::string& out) {
  std::vector<std::string> lines;
  const std::string prefix = "Command[0]: ";
  std::size_t at = 0;
  // Each traced line runs from just after the prefix to the next newline. If no newline follows,
  // `end` is npos, `substr` takes the rest and the next search from npos ends the loop.
  while ((at = out.find(prefix, at)) != std::string::npos) {
    at += prefix.size();
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end;
  }
  return lines;
}

class Control : public testing::Test {
 protected:
  // Each test starts with node 1 alone on loopback, with no neighbours and two fresh socket pairs,
  // one per slot.
  void SetUp() override {
    view::resetDaemon();
    neighbors = 0;
    curr_node_config_file.size = 1;
    curr_node_config_file.entries[0] = {1, INADDR_LOOPBACK, 0, 0, 0};
    curr_node_config_entry = &curr_node_config_file.entries[0];
    curr_nodeID = 1;
    for (int slot = 0; slot < 2; ++slot) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs_[slot].data()), 0);
    }
  }
  // Only descriptors still at or above zero are closed; tests set an entry to -1 once it has been
  // closed elsewhere, which avoids a double close.
  void TearDown() override {
    for (auto& p : pairs_) {
      for (int fd : p)
        if (fd >= 0) close(fd);
    }
    view::resetDaemon();
  }
  // End 0 of the pair belongs to the daemon's slot; end 1 stays with the test as the peer.
  void open(int slot) { connections[slot].usock = pairs_[slot][0]; }
  int peer(int slot) const { return pairs_[slot][1]; }

  // Sends each chunk and lets slot 0 read it once; the lines the handler got.
  std::vector<std::string> feed(const std::vector<std::string>& chunks) {
    open(0);
    argList.verbose = 1;
    testing::internal::CaptureStdout();
    for (const std::string& c : chunks) {
      EXPECT_EQ(send(peer(0), c.data(), c.size(), 0), static_cast<ssize_t>(c.size()));
      recvData(0);
    }
    argList.verbose = 0;
    return tracedCommands(testing::internal::GetCapturedStdout());
  }

  // The value -1 marks an end that the fixture no longer owns.
  std::array<std::array<int, 2>, 2> pairs_{{{-1, -1}, {-1, -1}}};
};

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> commands;
  std::string held;  // what the slot holds afterwards
};

// The first line is 8 + 400 + 2 = 410 bytes, and "NEXTHOPS 1 #" brings the total to 422. Ninety
// 'c' pad the read to exactly 512 bytes with the second command still open, so that command must
// be carried into the next read.
std::string fullReadEndingInsideACommand() {
  std::string first = "NEXTHOP " + std::string(400, 'a') + "\r\n";
  first += "NEXTHOPS 1 #";
  first += std::string(512 - first.size(), 'c');
  return first;
}

class Framing : public Control, public testing::WithParamInterface<FramingCase> {};

// Besides the commands, each case checks the unfinished text left in the slot and that the slot
// stays open.
TEST_P(Framing, CutsReadsIntoCommandLines) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(feed(c.reads), c.commands);
  EXPECT_EQ(std::string(connections[0].buffer.data()), c.held);
  EXPECT_EQ(connections[0].usock, pairs_[0][0]);
}

// The length cases pin these limits. Held text of 300 + 210 = 510 bytes survives, while 300 + 300
// = 600 and an unterminated 511 are dropped. A complete line of 520 is handed on cut to 511
// characters.
INSTANTIATE_TEST_SUITE_P(
    Reads, Framing,
    testing::Values(
        FramingCase{"one_line_crlf", {"ADDUSER alice\r\n"}, {"ADDUSER alice"}, ""},
        FramingCase{"two_lines_one_read", {"A x\r\nB y\r\n"}, {"A x", "B y"}, ""},
        FramingCase{"bare_line_feed", {"A x\n"}, {"A x"}, ""},
        FramingCase{"split_inside_word", {"ADDU", "SER alice\r\n"}, {"ADDUSER alice"}, ""},
        FramingCase{"line_and_start_of_next",
                    {"NEXTHOP alice\r\nNEXT", "HOP bob\r\n"},
                    {"NEXTHOP alice", "NEXTHOP bob"},
                    ""},
        FramingCase{"unfinished_is_held", {"NEXTHOP alice\r\nNEXT"}, {"NEXTHOP alice"}, "NEXT"},
        FramingCase{"only_line_feeds", {"\n\n\n"}, {}, ""},
        FramingCase{"only_crlf", {"\r\n"}, {}, ""},
        FramingCase{"runs_of_line_feeds", {"\n\nA x\n\n\nB y\n"}, {"A x", "B y"}, ""},
        FramingCase{"blanks_are_a_line", {"   \r\n"}, {"   "}, ""},
        FramingCase{"text_ends_at_nul", {std::string("A x\0B y\n", 8), "\n"}, {"A x"}, ""},
        FramingCase{"full_read_ending_inside_a_command",
                    {fullReadEndingInsideACommand(), "cc\r\n"},
                    {"NEXTHOP " + std::string(400, 'a'),
                     "NEXTHOPS 1 #" + std::string(512 - 410 - 12, 'c') + "cc"},
                    ""},
        FramingCase{"overlong_unfinished_dropped",
                    {std::string(511, 'z'), "tail\r\nA x\r\n"},
                    {"tail", "A x"},
                    ""},
        FramingCase{"held_grows_past_510_dropped",
                    {std::string(300, 'y'), std::string(300, 'y'), "after\n"},
                    {"after"},
                    ""},
        FramingCase{"held_of_510_kept",
                    {std::string(300, 'y'), std::string(210, 'y'), "\n"},
                    {std::string(510, 'y')},
                    ""},
        FramingCase{"complete_line_cut_to_511",
                    {std::string(500, 'w'), std::string(20, 'w') + "\n"},
                    {std::string(511, 'w')},
                    ""}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// Any held text such as "NEXT" is discarded once the peer closes.
TEST_F(Control, ClosedPeerFreesTheSlot) {
  open(0);
  send(peer(0), "NEXT", 4, 0);
  recvData(0);
  ::close(pairs_[0][1]);
  pairs_[0][1] = -1;
  recvData(0);
  EXPECT_EQ(connections[0].usock, 0);
  EXPECT_EQ(connections[0].buffer[0], '\0');
  // `recvData` closed end 0 itself, so TearDown must not close it again.
  pairs_[0][0] = -1;  // closed by the daemon
}

TEST_F(Control, RepliesGoToTheAskingConnection) {
  open(0);
  open(1);
  // `tcpIndex` points at slot 1, yet the reply to slot 0's command must still go to slot 0.
  tcpIndex = 1;  // slot 1 was accepted last
  send(peer(0), "NEXTHOP nobody\r\n", 16, 0);
  recvData(0);
  EXPECT_EQ(drain(peer(0)), "NONE\r\n");
  EXPECT_EQ(drain(peer(1)), "");
  send(peer(1), "USERTABLE\r\n", 11, 0);
  recvData(1);
  EXPECT_EQ(drain(peer(1)), "OK 0\r\n");
  EXPECT_EQ(drain(peer(0)), "");
  // The newer connection goes away; the older one is still answered.
  ::close(pairs_[1][1]);
  pairs_[1][1] = -1;
  recvData(1);
  // The daemon closed this end when it freed slot 1.
  pairs_[1][0] = -1;
  send(peer(0), "ADDUSER alice\r\n", 15, 0);
  recvData(0);
  EXPECT_EQ(drain(peer(0)), "OK\r\n");
}

// A reply is cut to 509 characters plus CRLF, at most 511 bytes. An empty reply still gets its
// CRLF, and `sendData` returns 1 for each of these.
TEST_F(Control, LongReplyIsCutToFitWithItsLineEnd) {
  open(0);
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, "\r\n"},
      {509, std::string(509, 'x') + "\r\n"},
      {510, std::string(509, 'x') + "\r\n"},
      {2000, std::string(509, 'x') + "\r\n"},
  };
  for (const auto& [length, wire] : cases) {
    EXPECT_EQ(sendData(0, std::string(length, 'x')), 1);
    EXPECT_EQ(drain(peer(0)), wire) << length;
  }
}

// `sendData` returns 0 for an empty slot (usock 0), for an index below zero or at
// `kMaxControlSlots`, and for a peer that is gone.
TEST_F(Control, SendToAFreeOrClosedSlotFailsQuietly) {
  EXPECT_EQ(sendData(0, "OK"), 0);
  EXPECT_EQ(sendData(-1, "OK"), 0);
  EXPECT_EQ(sendData(kMaxControlSlots, "OK"), 0);
  open(0);
  ::close(pairs_[0][1]);  // peer gone: the send fails without a SIGPIPE
  pairs_[0][1] = -1;
  EXPECT_EQ(sendData(0, "OK"), 0);
}

struct PeerCase {
  const char* peer;
  const char* own;
  bool accepted;
};

TEST(ControlPeer, OnlyThisNodesOwnOrALoopbackAddressMayConnect) {
  const std::array<PeerCase, 8> cases{{
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "10.1.2.3", true},
      {"127.200.3.4", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"128.0.0.1", "10.1.2.3", false},
      {"126.255.255.255", "10.1.2.3", false},
      {"0.0.0.0", "10.1.2.3", false},
  }};
  for (const PeerCase& c : cases) {
    EXPECT_EQ(isLocalControlPeer(ntohl(inet_addr(c.peer)), ntohl(inet_addr(c.own))), c.accepted)
        << c.peer << " at " << c.own;
  }
}

// A listening control socket on 127.0.0.1 standing in for the daemon's own.
class Accepting : public Control {
 protected:
  // Binding port 0 lets the kernel pick a port, and `getsockname` reads it back. It is kept in
  // network order, as `connectClient` uses it. The listener is non-blocking, so an `accept` with
  // nothing pending fails instead of hanging.
  void SetUp() override {
    Control::SetUp();
    sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = addr.sin_port;
    listen(sock, 16);
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
    highSock = sock;
  }
  // Closes descriptors the daemon accepted into slots. It skips the socket-pair ends, which
  // `Control::TearDown` closes, and any fake value at or above `fakeBase_`.
  void TearDown() override {
    for (auto& slot : connections)
      if (slot.usock > 0 && slot.usock < 4096 && slot.usock != pairs_[0][0] &&
          slot.usock != pairs_[1][0] && slot.usock < fakeBase_)
        ::close(slot.usock);
    for (int fd : clients_) ::close(fd);
    ::close(sock);
    Control::TearDown();
  }
  // Connects a client; returns its descriptor once the connection is pending on `sock`.
  int connectClient() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = port_;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Waiting until the listener is readable ensures that the following `addConnection` finds the
    // connection pending.
    pollfd p{sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    clients_.push_back(fd);
    return fd;
  }
  // True if the peer of `fd` closed it within two seconds.
  static bool closedByDaemon(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char c;
    // A read of zero bytes means the other side closed in order, not that data arrived.
    return recv(fd, &c, 1, 0) == 0;
  }
  uint16_t port_ = 0;
  std::vector<int> clients_;
  // This value lies far above any real descriptor, so it can fill slots without touching open
  // files.
  static constexpr int fakeBase_ = 100000;
};

TEST_F(Accepting, EachAcceptTakesTheFirstFreeSlotAndBecomesTheLatest) {
  argList.verbose = 1;
  testing::internal::CaptureStdout();
  connectClient();
  addConnection();
  connectClient();
  addConnection();
  argList.verbose = 0;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Connection Accepted\nConnection Accepted\n");
  EXPECT_NE(connections[0].usock, 0);
  EXPECT_NE(connections[1].usock, 0);
  EXPECT_EQ(tcpIndex, 1);
  EXPECT_TRUE(fcntl(connections[1].usock, F_GETFL, 0) & O_NONBLOCK);

  // Slot 0 frees; the next connection takes it and replies follow it there.
  ::close(connections[0].usock);
  resetConnection(0);
  const int third = connectClient();
  addConnection();
  EXPECT_EQ(tcpIndex, 0);
  send(third, "NEXTHOP x\r\n", 11, 0);
  // The accepted socket is non-blocking, so the test waits for the request to arrive before
  // `recvData` reads it.
  pollfd p{connections[0].usock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  recvData(0);
  EXPECT_EQ(drain(third), "NONE\r\n");
}

TEST_F(Accepting, ConnectionWithNoFreeSlotIsClosedAtOnce) {
  // Every slot looks occupied, so the new connection has nowhere to go; `tcpIndex` must keep its
  // value.
  for (int i = 0; i < kMaxControlSlots; ++i) connections[i].usock = fakeBase_ + i;
  tcpIndex = 7;
  const int client = connectClient();
  addConnection();
  EXPECT_TRUE(closedByDaemon(client));
  EXPECT_EQ(tcpIndex, 7);
  // The slots are cleared so TearDown leaves the fake descriptors alone.
  for (auto& slot : connections) slot.usock = 0;
}

TEST_F(Accepting, FailedAcceptIsNotFatal) {
  // Nothing pending on the non-blocking socket: accept fails and the daemon goes on.
  testing::internal::CaptureStderr();
  // The first call finds nothing pending and the second has no listener; both only log to stderr.
  addConnection();
  const int saved = sock;
  sock = -1;
  addConnection();
  sock = saved;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("addConnection failure"), std::string::npos);
  for (const auto& slot : connections) EXPECT_EQ(slot.usock, 0);
  connectClient();
  addConnection();
  EXPECT_NE(connections[0].usock, 0);
}

TEST_F(Accepting, ReadSetHoldsTheListenerAndEveryOpenSlot) {
  open(1);
  // Starting from 0 shows whether `buildConnectionList` raises `highSock`.
  highSock = 0;
  buildConnectionList();
  EXPECT_TRUE(FD_ISSET(sock, &socks));
  EXPECT_TRUE(FD_ISSET(pairs_[1][0], &socks));
  EXPECT_FALSE(FD_ISSET(pairs_[0][0], &socks));
  EXPECT_EQ(highSock, std::max(0, pairs_[1][0]));
  // Never lowered.
  highSock = 5000;
  // A larger existing `highSock` is kept.
  buildConnectionList();
  EXPECT_EQ(highSock, 5000);
  highSock = sock;
}

TEST_F(Accepting, DescriptorBeyondTheReadSetIsClosedNotWaitedOn) {
  // This descriptor cannot be placed in an `fd_set`, so the slot is emptied instead.
  connections[3].usock = FD_SETSIZE + 10;
  buildConnectionList();
  EXPECT_EQ(connections[3].usock, 0);
  EXPECT_LT(highSock, FD_SETSIZE);
}

TEST_F(Accepting, OnlyMarkedDescriptorsAreServed) {
  open(0);
  open(1);
  send(peer(1), "NEXTHOP x\r\n", 11, 0);
  FD_ZERO(&socks);
  FD_SET(pairs_[1][0], &socks);
  // A connection is pending on the listener, but the wait did not mark it.
  connectClient();
  // Only slot 1 is marked, so its request is answered and the pending connection is left
  // unaccepted.
  readSockets();
  EXPECT_EQ(drain(peer(1)), "NONE\r\n");
  EXPECT_EQ(connections[2].usock, 0);
  FD_ZERO(&socks);
  FD_SET(sock, &socks);
  // With only the listener marked, the pending connection is accepted into slot 2, the first free
  // slot since 0 and 1 are open.
  readSockets();
  EXPECT_NE(connections[2].usock, 0);
}

struct ShiftCase {
  std::string buffer;
  std::size_t tokenAt;  // npos: no token
  int copied;
  std::string result;
};

// The count includes the terminating NUL. For example, the token "defgh" at offset 3 copies 5 + 1
// = 6 bytes. An empty or null token copies nothing.
TEST(Shift, CopiesTheTokenToTheFrontFrontToBack) {
  const std::array<ShiftCase, 4> cases{{
      {"abcdefgh", 3, 6, "defgh"},
      {"abcdefgh", 1, 8, "bcdefgh"},
      {"abcdefgh", 8, 0, "abcdefgh"},  // empty token: buffer left alone
      {"abcdefgh", std::string::npos, 0, "abcdefgh"},
  }};
  for (const ShiftCase& c : cases) {
    // The zeroed 16-byte buffer supplies the NUL after the 8 test characters.
    std::array<char, 16> buf{};
    c.buffer.copy(buf.data(), c.buffer.size());
    const char* token = c.tokenAt == std::string::npos ? nullptr : buf.data() + c.tokenAt;
    EXPECT_EQ(shift(buf.data(), token), c.copied);
    EXPECT_EQ(std::string(buf.data()), c.result);
  }
}

}  // namespace
