/*
 * Tests how the chat server frames and answers client input and manages its entry table. Bytes
 * written to a client's far end go to recvData, which splits them into lines for the command
 * handlers. AcceptTest puts a loopback listener in sock so that addConnection accepts real
 * connections into free entries. Departures by QUIT, by the peer closing or by resetConnection are
 * checked against what the daemon link on entry 0 hears.
 */
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "chat_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClientsTest : public ChatFixture {};

// Twenty unknown commands in one read each get their own 421 reply, in the order they were sent.
TEST_F(ClientsTest, BurstOfCommandsInOneReadHandledInOrder) {
  attach(1);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "NOPE" + std::to_string(i) + "\r\n";
  feed(1, burst);
  Lines expected;
  for (int i = 0; i < 20; ++i)
    expected.push_back(":srv 421 NOPE" + std::to_string(i) + " :Unknown command");
  EXPECT_EQ(linesTo(1), expected);
}

// "NICK ali" has no line end, so it is held until "ce\r\n" completes it as alice; "LI" and "ST"
// are joined the same way. The five replies are registration's lines and then LIST's 321 and 323,
// so the 321 is the fourth.
TEST_F(ClientsTest, CommandsSpanningReadsAreNeitherLostNorGlued) {
  attach(1);
  feed(1, "NICK ali");
  EXPECT_THAT(linesTo(1), IsEmpty());
  feed(1, "ce\r\nUSER u h s :Real\r\nLI");
  feed(1, "ST\r\n");
  EXPECT_EQ(fieldView(connections[1].nick), "alice");
  const Lines lines = linesTo(1);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], ":srv 375 alice :- srv Message of the day - ");
  EXPECT_EQ(lines[3], ":srv 321 alice Channel :Users Name");
}

TEST_F(ClientsTest, LongCommandBuiltFromManyReadsIsKept) {
  // Earlier framing let a held line grow only as far as one buffer allowed at a time, losing the
  // middle of commands that came in several pieces.
  attach(1);
  // 412 characters in 50-byte pieces make nine reads before the line end; the real name keeps all
  // 400 x's, plus one trailing blank.
  const std::string command = "USER u h s :" + std::string(400, 'x');
  for (std::size_t at = 0; at < command.size(); at += 50) feed(1, command.substr(at, 50));
  feed(1, "\r\n");
  EXPECT_EQ(fieldView(connections[1].realName), std::string(400, 'x') + " ");
}

// Line ends with nothing between them, bare LF included, call no handler.
TEST_F(ClientsTest, OnlyLineEndsCallNothing) {
  attach(1);
  feed(1, "\r\n\n\n\r\n");
  EXPECT_THAT(linesTo(1), IsEmpty());
}

// 602 characters arrive without a line end over two reads; the held text is dropped, so the first
// reply is the 321 of the LIST that follows.
TEST_F(ClientsTest, UnfinishedLineOver510CharactersIsDropped) {
  attach(1);
  feed(1, "XX" + std::string(300, 'a'));
  feed(1, std::string(300, 'a'));
  feed(1, "\r\nLIST\r\n");
  const Lines lines = linesTo(1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), ":srv 321  Channel :Users Name") << "no command from the dropped text";
}

// QUIT resets the entry at once. The NICK and LIST after it in the same read are not handled, the
// entry's socket, nick and buffer are cleared, and the daemon hears REMOVEUSER.
TEST_F(ClientsTest, QuitStopsTheRestOfItsRead) {
  registerClient(1, "alice");
  feed(1, "QUIT\r\nNICK bob\r\nLIST\r\n");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_EQ(connections[1].sock, 0);
  EXPECT_THAT(fieldView(connections[1].nick), IsEmpty());
  EXPECT_EQ(connections[1].buffer[0], '\0');
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER alice"));
}

// recvData seeing the closed peer tears the entry down. alice's nick and her room, where she was
// the only member, are reported. Entry 2 never gave a nick, so its closing tells the daemon
// nothing.
TEST_F(ClientsTest, PeerCloseTearsDownAndTellsDaemonOnlyOfNamedClients) {
  registerClient(1, "alice");
  say(1, "JOIN #r");
  attach(2);
  linesTo(0);
  hangUp(1);
  recvData(1);
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER alice", "REMOVECHAN #r"));
  EXPECT_EQ(connections[1].sock, 0);
  EXPECT_EQ(host.numRooms, 0);

  hangUp(2);
  recvData(2);
  EXPECT_THAT(linesTo(0), IsEmpty());
  EXPECT_EQ(connections[2].sock, 0);
}

TEST_F(ClientsTest, NamedButUnregisteredClientLeavingIsReported) {
  attach(1);
  feed(1, "NICK alice\r\n");
  hangUp(1);
  recvData(1);
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER alice"));
}

// sendData returns 0 for a peer that has hung up, for a free entry, and for indexes outside the
// four-client table.
TEST_F(ClientsTest, SendToGoneClientIsIgnored) {
  registerClient(1, "alice");
  hangUp(1);
  EXPECT_EQ(sendData(1, "anything"), 0);
  EXPECT_EQ(sendData(3, "free entry"), 0);
  EXPECT_EQ(sendData(7, "no such entry"), 0);
  EXPECT_EQ(sendData(-1, "no such entry"), 0);
}

// 600 characters are cut to 509 so that the line is 511 bytes with CR LF; the return value of 1
// marks a send made.
TEST_F(ClientsTest, LineLongerThan509IsCutToFitWithLineEnd) {
  attach(1);
  EXPECT_EQ(sendData(1, std::string(600, 'z')), 1);
  EXPECT_THAT(linesTo(1), ElementsAre(std::string(509, 'z')));
}

// A listening socket on loopback standing in for the server's IRC port.
class AcceptTest : public ChatFixture {
 protected:
  // Port 0 lets the kernel choose, and getsockname reads back the address that connectPeer dials.
  // The listener goes into sock, the socket addConnection accepts from.
  void SetUp() override {
    ChatFixture::SetUp();
    sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(sock, 5), 0);
    socklen_t length = sizeof(address_);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
    close(sock);
    sock = -1;
    ChatFixture::TearDown();
  }
  // The connect completes through the listen backlog of 5, so a later addConnection finds the
  // connection waiting.
  int connectPeer() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)), 0);
    peers_.push_back(fd);
    return fd;
  }

 private:
  sockaddr_in address_{};
  std::vector<int> peers_;
};

// resetConnection frees entry 1 and the next accept takes it again, but with a serial unlike both
// its old one and entry 2's.
TEST_F(AcceptTest, EachAcceptedConnectionGetsFreeEntryAddressAndFreshSerial) {
  connectPeer();
  addConnection();
  connectPeer();
  addConnection();
  ASSERT_NE(connections[1].sock, 0);
  ASSERT_NE(connections[2].sock, 0);
  EXPECT_EQ(fieldView(connections[1].ipAddr), "127.0.0.1");
  EXPECT_NE(connections[1].serial, connections[2].serial);
  const uint64_t first = connections[1].serial;
  resetConnection(1);
  connectPeer();
  addConnection();
  EXPECT_NE(connections[1].serial, first) << "a serial is never reused";
  EXPECT_NE(connections[1].serial, connections[2].serial);
}

// All four client entries are taken, so the fifth connection is accepted and then closed, and its
// recv sees end of file.
TEST_F(AcceptTest, ConnectionBeyondFourClientsIsClosedAtOnce) {
  for (int i = 1; i <= 4; ++i) attach(i);
  const int fifth = connectPeer();
  addConnection();
  char byte;
  EXPECT_EQ(recv(fifth, &byte, 1, 0), 0) << "closed without a word";
  EXPECT_EQ(fieldView(connections[0].nick), kDaemonNick) << "entry 0 stays the daemon's";
}

// Entry 0 is cleared as if the daemon link were down, and the accept still goes to entry 1.
TEST_F(AcceptTest, EntryZeroIsNeverGivenEvenWhileTheDaemonLinkIsDown) {
  connections[0] = ircClient{};
  connectPeer();
  addConnection();
  EXPECT_EQ(connections[0].sock, 0);
  EXPECT_NE(connections[1].sock, 0);
}

TEST_F(AcceptTest, FailedAcceptIsNotFatal) {
  close(sock);
  sock = socket(AF_INET, SOCK_STREAM, 0);  // not listening: accept fails
  addConnection();
  // A failed accept gives no entry a socket, and addConnection returns instead of ending the run.
  for (int i = 1; i < connectionCount(); ++i) EXPECT_EQ(connections[i].sock, 0);
}
