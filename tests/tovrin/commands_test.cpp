/*
 * Drives the daemon's command parser the way the chat server does. A line arrives for control slot
 * 0, whose socket is one end of a Unix socket pair, and the reply is drained from the other end.
 * The Commands fixture plays node 1 with one neighbour, a UDP socket of the test that receives and
 * decodes the advertisement each registration command sends. The Questions fixture takes node 2's
 * view of a four-node line and asks about users, next hops and channel tables. Both set the
 * daemon's global state in SetUp and undo it in TearDown.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_peer.h"
#include "network_view.h"
#include "tovrin.h"

namespace {

using control_peer::drain;

uint32_t readBE(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// An advertisement as the neighbour reads it off the wire.
struct Advert {
  uint32_t nodeID = 0;
  uint32_t seqnum = 0;
  std::vector<std::string> users;
  std::vector<std::string> channels;
  std::size_t bytes = 0;
};

// The node ID is at byte 4, the sequence number at 8, and the link, user and channel counts at 12,
// 16 and 20. Names follow the 4-byte links, so one link puts the first name at 28. Each loop stops
// at the buffer's end, so a short datagram yields fewer names instead of a read past it.
Advert decodeAdvert(const std::vector<uint8_t>& b) {
  Advert a;
  a.bytes = b.size();
  a.nodeID = readBE(b, 4);
  a.seqnum = readBE(b, 8);
  const uint32_t links = readBE(b, 12), users = readBE(b, 16), chans = readBE(b, 20);
  std::size_t at = 24 + 4 * std::size_t{links};
  auto name = [&](std::size_t off) {
    std::string s(reinterpret_cast<const char*>(b.data()) + off, 12);
    // A twelve-character name has no NUL and keeps all twelve characters.
    return s.substr(0, s.find('\0'));
  };
  for (uint32_t i = 0; i < users && at + 12 <= b.size(); ++i, at += 12) a.users.push_back(name(at));
  for (uint32_t i = 0; i < chans && at + 12 <= b.size(); ++i, at += 12)
    a.channels.push_back(name(at));
  return a;
}

int boundUdp(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back into port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Node 1 with one neighbour, node 2, played by a UDP socket of the test; the chat server's
// connection sits in control slot 0.
class Commands : public testing::Test {
 protected:
  void SetUp() override {
    // The daemon is reset before any global is set, so nothing carries over from an earlier test.
    view::resetDaemon();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_.data()), 0);
    connections[0].usock = pair_[0];
    uint16_t ownPort = 0, neighbourPort = 0;
    udpSock = boundUdp(ownPort);
    neighbour_ = boundUdp(neighbourPort);
    curr_node_config_file.size = 2;
    // Entry 0 describes this node and entry 1 the neighbour, both on loopback at the ports just
    // bound, so whatever the daemon sends to its neighbour lands on neighbour_.
    curr_node_config_file.entries[0] = {1, INADDR_LOOPBACK, ownPort, 0, 0};
    curr_node_config_file.entries[1] = {2, INADDR_LOOPBACK, neighbourPort, 0, 0};
    curr_node_config_entry = &curr_node_config_file.entries[0];
    neighborNodes[0] = &curr_node_config_file.entries[1];
    neighbors = 1;
    curr_nodeID = 1;
    argList.nodeID = 1;
    argList.lsa_timeout = 120;  // a TTL of 0 would make every advertisement a dead-node notice
  }
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
    close(udpSock);
    close(neighbour_);
    // Every global that SetUp changed is put back, so the next test starts with no connection, no
    // neighbours and an empty lsaQ.
    connections[0].usock = 0;
    neighbors = 0;
    lsaQ.size = 0;
  }

  std::string say(std::string_view line) {
    parseCmd(line, 0);
    return drain(pair_[1]);
  }

  // The advertisement that reached the neighbour, if one did.
  std::optional<Advert> advertisement(int waitMs = 2000) {
    // A wait of 0 only looks at what has already arrived, which the tests use to show that nothing
    // was sent; the 2048-byte buffer takes a 512-byte datagram whole.
    pollfd p{neighbour_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(neighbour_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return decodeAdvert(buf);
  }

  std::array<int, 2> pair_{-1, -1};
  int neighbour_ = -1;
};

struct Step {
  const char* line;
  const char* reply;
  bool advertised;
  std::vector<std::string> users;  // as advertised
  std::vector<std::string> channels;
};

TEST_F(Commands, RegistrationRepliesAndAdvertisements) {
  const std::vector<Step> story{
      {"ADDUSER alice", "OK\r\n", true, {"alice"}, {}},
      {"ADDUSER alice", "", true, {"alice"}, {}},
      {"ADDUSER bob", "OK\r\n", true, {"alice", "bob"}, {}},
      {"ADDUSER carol dave", "OK\r\n", true, {"alice", "bob", "carol"}, {}},
      {"REMOVEUSER bob", "OK\r\n", true, {"alice", "carol"}, {}},
      {"REMOVEUSER bob", "", true, {"alice", "carol"}, {}},
      {"   ADDCHAN    #c   ", "OK\r\n", true, {"alice", "carol"}, {"#c"}},
      {"ADDCHAN #c", "", true, {"alice", "carol"}, {"#c"}},
      {"ADDCHAN #d", "OK\r\n", true, {"alice", "carol"}, {"#c", "#d"}},
      {"REMOVECHAN #c", "OK\r\n", true, {"alice", "carol"}, {"#d"}},
      {"REMOVECHAN #zz", "", true, {"alice", "carol"}, {"#d"}},
      // Ignored: missing argument, no word at all, unknown or lower-case words.
      {"ADDUSER", "", false, {}, {}},
      {"REMOVEUSER   ", "", false, {}, {}},
      {"ADDCHAN", "", false, {}, {}},
      {"REMOVECHAN", "", false, {}, {}},
      {"", "", false, {}, {}},
      {"    ", "", false, {}, {}},
      {"adduser erin", "", false, {}, {}},
      {"ADDUSERS erin", "", false, {}, {}},
      {"HELLO erin", "", false, {}, {}},
      {"\tADDUSER erin", "", false, {}, {}},
  };
  // Every recognised registration command sends an advertisement, even a repeat that changes
  // nothing and gets no reply, and each one carries the next sequence number from 1. Ignored lines
  // send none. Only the first name after the command counts, surrounding spaces are skipped, and a
  // leading tab makes the line unknown.
  uint32_t seq = 0;
  for (const Step& s : story) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(say(s.line), s.reply);
    const std::optional<Advert> ad = advertisement(s.advertised ? 2000 : 0);
    ASSERT_EQ(ad.has_value(), s.advertised);
    if (!ad) continue;
    EXPECT_EQ(ad->nodeID, 1u);
    EXPECT_EQ(ad->seqnum, ++seq);
    EXPECT_EQ(ad->users, s.users);
    EXPECT_EQ(ad->channels, s.channels);
  }
  // Removing bob moved carol down, so the held names stay contiguous from place 0.
  EXPECT_EQ(host.numUsers, 2);
  EXPECT_EQ(nameView(host.users[0]), "alice");
  EXPECT_EQ(nameView(host.users[1]), "carol");
  EXPECT_EQ(host.users[2], Name{});  // the place freed by the removal is cleared
}

TEST_F(Commands, LongNamesAreHeldAndMatchedByTheirFirstTwelveCharacters) {
  // The second ADDUSER repeats the first because only twelve characters count. "twelvechars" has
  // eleven, so it does not remove "twelvecharss".
  const std::vector<Step> story{
      {"ADDUSER abcdefghijklmnop", "OK\r\n", true, {"abcdefghijkl"}, {}},
      {"ADDUSER abcdefghijklXYZ", "", true, {"abcdefghijkl"}, {}},
      {"REMOVEUSER abcdefghijklmnop", "OK\r\n", true, {}, {}},
      {"ADDCHAN #abcdefghijklmn", "OK\r\n", true, {}, {"#abcdefghijk"}},
      {"REMOVECHAN #abcdefghijklmn", "OK\r\n", true, {}, {}},
      {"ADDUSER twelvecharss", "OK\r\n", true, {"twelvecharss"}, {}},
      {"REMOVEUSER twelvechars", "", true, {"twelvecharss"}, {}},
  };
  for (const Step& s : story) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(say(s.line), s.reply);
    const std::optional<Advert> ad = advertisement();
    ASSERT_TRUE(ad.has_value());
    EXPECT_EQ(ad->users, s.users);
    EXPECT_EQ(ad->channels, s.channels);
  }
}

struct RoomCase {
  int32_t neighbours;
  int32_t namesThatFit;  // 24 + 4 x neighbours + 12 x names <= 512
};

TEST_F(Commands, RegistrationThatWouldOverfillTheAdvertisementIsRefused) {
  // With six neighbours the advertisement needs 24 + 24 = 48 bytes before any name, which leaves
  // 464 bytes, room for 38 names of 12 bytes.
  for (const RoomCase c : {RoomCase{0, 40}, RoomCase{1, 40}, RoomCase{6, 38}, RoomCase{31, 30}}) {
    SCOPED_TRACE(c.neighbours);
    view::resetDaemon();
    connections[0].usock = pair_[0];
    neighbors = c.neighbours;
    for (int32_t i = 0; i < c.neighbours; ++i) neighborNodes[i] = &curr_node_config_file.entries[1];
    for (int32_t i = 0; i < c.namesThatFit; ++i) {
      // Even steps add user u<i> and odd steps add channel #c<i>, so users and channels share one
      // budget of names.
      const std::string line = (i % 2 ? "ADDCHAN #c" : "ADDUSER u") + std::to_string(i);
      ASSERT_EQ(say(line), "OK\r\n") << line;
      // lsaQ is emptied after each line, as TearDown does, so it does not fill up over the loop.
      lsaQ.size = 0;
    }
    testing::internal::CaptureStderr();
    // Both refusals send nothing to the chat server but warn on stderr with the refused name, and
    // the held count stays at the limit.
    EXPECT_EQ(say("ADDUSER onetoomany"), "");
    EXPECT_EQ(say("ADDCHAN #onetoomany"), "");
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("onetoomany"), std::string::npos);
    EXPECT_EQ(host.numUsers + host.numChannel, c.namesThatFit);
    EXPECT_EQ(checkNick("onetoomany"), 1);
    // A name already held is no registration, so nothing is refused for it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(say("ADDUSER u0"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Room made by a removal is taken again.
    EXPECT_EQ(say("REMOVEUSER u0"), "OK\r\n");
    EXPECT_EQ(say("ADDCHAN #late"), "OK\r\n");
    lsaQ.size = 0;
    // Every pending advertisement is read, so one round's sends are not picked up in the next.
    while (advertisement(0)) {
    }
  }
}

TEST_F(Commands, RefusedRegistrationIsStillAdvertisedWithEveryHeldName) {
  // With the single neighbour of SetUp, 40 names fit exactly.
  for (int i = 0; i < 40; ++i) say("ADDUSER u" + std::to_string(i));
  while (advertisement(0)) {
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(say("ADDUSER extra"), "");
  testing::internal::GetCapturedStderr();
  // The refused 41st line still sends an advertisement, numbered 41 after the 40 accepted ones,
  // that lists every held name.
  const std::optional<Advert> ad = advertisement();
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->seqnum, 41u);
  EXPECT_EQ(ad->users.size(), 40u);
  EXPECT_EQ(ad->users.back(), "u39");
}

TEST_F(Commands, ListNeverHoldsMoreThanItsPlaces) {
  neighbors = 0;
  // The count is forced to kMaxNames by hand and put back to 0 afterwards, since TearDown does not
  // reset it.
  host.numUsers = kMaxNames;
  EXPECT_EQ(addUser("late"), 0);
  EXPECT_EQ(host.numUsers, kMaxNames);
  host.numUsers = 0;
}

// Node 2 of the line 1-2-3-4: carol on node 1, alice and bob on node 4, #c at 1 and 4.
class Questions : public testing::Test {
 protected:
  void SetUp() override {
    view::Network net = view::line4({"#c"}, {"#c", "#d"});
    net[1].users = {"carol"};
    net[4].users = {"alice", "bob", "longnameuser"};
    view::viewFrom(2, net);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_.data()), 0);
    connections[0].usock = pair_[0];
    // dave and #mine belong to this node itself, to show that the tables built from advertisements
    // leave them out.
    host.users[0] = toName("dave");  // a user of this node's own chat server
    host.numUsers = 1;
    host.channels[0] = toName("#mine");
    host.numChannel = 1;
  }
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
    connections[0].usock = 0;
  }
  std::string say(std::string_view line) {
    parseCmd(line, 0);
    return drain(pair_[1]);
  }
  std::array<int, 2> pair_{-1, -1};
};

TEST_F(Questions, UserTableListsEveryRemoteUserInTableOrder) {
  // Each line gives the name, the next hop and the number of links from node 2. Carol on node 1 is
  // one link away through 1; alice on node 4 is two links away through 3. Words after USERTABLE
  // are ignored.
  EXPECT_EQ(say("USERTABLE"), "OK 4\r\ncarol 1 1\r\nalice 3 2\r\nbob 3 2\r\nlongnameuser 3 2\r\n");
  EXPECT_EQ(say("USERTABLE extra words"),
            "OK 4\r\ncarol 1 1\r\nalice 3 2\r\nbob 3 2\r\nlongnameuser 3 2\r\n");
  host.userTable.size = 0;
  EXPECT_EQ(say("USERTABLE"), "OK 0\r\n");
}

TEST_F(Questions, NextHopAnswersWithOneLine) {
  // Only the first name counts, names are cut to twelve characters, case matters, and a missing
  // name or a lower-case command gets no reply at all.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"NEXTHOP alice", "OK 3 2\r\n"},
      {"NEXTHOP carol", "OK 1 1\r\n"},
      {"NEXTHOP bob alice", "OK 3 2\r\n"},
      {"NEXTHOP longnameuserXYZ", "OK 3 2\r\n"},
      {"NEXTHOP zed", "NONE\r\n"},
      {"NEXTHOP dave", "NONE\r\n"},  // users of this node's own chat server are not in the table
      {"NEXTHOP ALICE", "NONE\r\n"},
      {"NEXTHOP", ""},
      {"nexthop alice", ""},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(say(line), reply) << line;
}

TEST_F(Questions, UnreachableUserIsAnsweredWithZeroes) {
  // updateEntries recomputes node 4's users from the shrunk routing table, so alice's hop and link
  // count become 0.
  routingTable.size = 1;  // only this node itself is reachable now
  updateEntries(4, host.LSA[findLSA(4)]);
  EXPECT_EQ(say("NEXTHOP alice"), "OK 0 0\r\n");
}

TEST_F(Questions, NextHopsAnswersWithTheEntryOfTheSource) {
  // Hops are listed in entry order; an entry without hops and a missing entry both answer NONE.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"NEXTHOPS 2 #c", "OK 1 3\r\n"},
      {"NEXTHOPS 1 #c", "OK 3\r\n"},
      {"NEXTHOPS 3 #c", "OK 1\r\n"},
      {"NEXTHOPS 4 #c", "OK 1\r\n"},
      {"NEXTHOPS 2 #d", "OK 3\r\n"},
      {"NEXTHOPS 3 #d", "NONE\r\n"},     // entry without hops
      {"NEXTHOPS 9 #c", "NONE\r\n"},     // no such source
      {"NEXTHOPS 2 #zz", "NONE\r\n"},    // no node has it
      {"NEXTHOPS 2 #mine", "NONE\r\n"},  // only this node has it
      {"NEXTHOPS +2 #c", "OK 1 3\r\n"},
      {"NEXTHOPS 2abc #c", "OK 1 3\r\n"},  // leading digits count
      {"NEXTHOPS abc #c", "NONE\r\n"},     // reads as source 0
      {"NEXTHOPS 2 #c extra", "OK 1 3\r\n"},
      {"NEXTHOPS 2", ""},
      {"NEXTHOPS", ""},
      {"NEXTHOPS   2   #c", "OK 1 3\r\n"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(say(line), reply) << line;
}

TEST_F(Questions, NextHopsServesTheCacheUntilTheStoreChanges) {
  EXPECT_EQ(say("NEXTHOPS 2 #c"), "OK 1 3\r\n");
  const uint32_t cached = host.chanTable.size;
  // Node 4 stops advertising #c, but the store change has not been processed yet.
  Message& four = host.LSA[findLSA(4)];
  four.numChannelEntries = 0;
  EXPECT_EQ(say("NEXTHOPS 2 #c"), "OK 1 3\r\n");
  EXPECT_EQ(host.chanTable.size, cached);
  // Processing the change empties the cache; the next question builds afresh.
  updateEntries(4, four);
  EXPECT_EQ(host.chanTable.size, 0u);
  // With only node 1 holding #c, node 2's own messages go through hop 1 alone.
  EXPECT_EQ(say("NEXTHOPS 2 #c"), "OK 1\r\n");
}

TEST_F(Questions, ChanTableListsEveryEntryWithHops) {
  // Only entries with hops are printed and counted. The #d entries of sources 3 and 4 have none,
  // so 6 of the 8 appear.
  EXPECT_EQ(say("CHANTABLE"),
            "OK 6\r\n"
            "#c 2 1 3\r\n"
            "#c 1 3\r\n"
            "#c 3 1\r\n"
            "#c 4 1\r\n"
            "#d 2 3\r\n"
            "#d 1 3\r\n");
  // The entries stay as a cache for NEXTHOPS.
  EXPECT_EQ(host.chanTable.size, 8u);
  // This is answered from the entries CHANTABLE left, so no build adds to them.
  EXPECT_EQ(say("NEXTHOPS 1 #d"), "OK 3\r\n");
  EXPECT_EQ(host.chanTable.size, 8u);
}

TEST_F(Questions, ChanTableWithoutRemoteChannelsIsJustTheCount) {
  for (int32_t i = 0; i < host.lsaStored; ++i) host.LSA[i].numChannelEntries = 0;
  EXPECT_EQ(say("CHANTABLE"), "OK 0\r\n");
}

TEST_F(Questions, ChanTableSurvivesMoreChannelsThanTheCacheHolds) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("#n" + std::to_string(i));
  view::Network net = view::line4(names, {});
  view::viewFrom(2, net);
  // The slot is set again after viewFrom, in the same order SetUp uses.
  connections[0].usock = pair_[0];
  // Each channel has three entries with hops (sources 2, 3 and 4) and four in all, so the
  // cache runs full long before the last channel.
  // More lines than a socket buffer holds: read them while the daemon writes.
  std::string got;
  const timeval patience{2, 0};  // a missing line fails the test rather than hanging it
  setsockopt(pair_[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  std::thread reader([&] {
    std::array<char, 4096> buf{};
    ssize_t n;
    // Reading stops after 601 lines, the count line plus 200 channels times three entries with
    // hops, or when recv fails or times out.
    while (std::count(got.begin(), got.end(), '\n') < 601 &&
           (n = recv(pair_[1], buf.data(), buf.size(), 0)) > 0)
      got.append(buf.data(), static_cast<std::size_t>(n));
  });
  parseCmd("CHANTABLE", 0);
  reader.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 601);
  EXPECT_EQ(got.substr(0, 8), "OK 600\r\n");
  EXPECT_NE(got.find("#n0 2 1\r\n#n0 3 1\r\n#n0 4 1\r\n#n1 2 1\r\n"), std::string::npos);
  EXPECT_NE(got.find("#n199 2 1\r\n#n199 3 1\r\n#n199 4 1\r\n"), std::string::npos);
  EXPECT_LE(host.chanTable.size, static_cast<uint32_t>(kChanTableSize));
}

TEST_F(Questions, VerboseTraceNamesTheSlotAndTheWholeLine) {
  argList.verbose = 1;
  testing::internal::CaptureStdout();
  parseCmd("NEXTHOP alice", 0);
  parseCmd("  bogus   words ", 7);
  // stdout is buffered, so it is flushed before the capture is read.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  argList.verbose = 0;
  // The slot number is followed by the whole line as received, spaces included.
  EXPECT_EQ(out, "Command[0]: NEXTHOP alice\nCommand[7]:   bogus   words \n");
  drain(pair_[1]);
}

TEST_F(Questions, IgnoredLinesNameTheirReasonWhenVerbose) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"adduser alice", "unknown command word"},
      {"   ", "no command word"},
      {"ADDUSER", "missing name"},
      {"REMOVECHAN", "missing channel"},
      {"NEXTHOP", "missing nick"},
      {"NEXTHOPS 2", "missing channel"},
  };
  for (const auto& [line, reason] : cases) {
    argList.verbose = 1;
    testing::internal::CaptureStdout();
    // stdout is captured as well, to swallow the verbose trace, while the reasons go to stderr.
    testing::internal::CaptureStderr();
    parseCmd(line, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    argList.verbose = 0;
    EXPECT_NE(err.find(reason), std::string::npos) << line << ": " << err;
    EXPECT_EQ(drain(pair_[1]), "") << line;
  }
  testing::internal::CaptureStderr();
  parseCmd("adduser alice", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // quiet unless verbose
}

TEST_F(Questions, NextHopsMatchesChannelsByTheirFirstTwelveCharacters) {
  view::viewFrom(2, view::line4({"#abcdefghijk"}, {}));
  // The slot is set again after viewFrom, as in SetUp.
  connections[0].usock = pair_[0];
  const std::vector<std::pair<const char*, const char*>> cases{
      {"NEXTHOPS 2 #abcdefghijk", "OK 1\r\n"},    // twelve characters, as advertised
      {"NEXTHOPS 3 #abcdefghijkXY", "OK 1\r\n"},  // longer: its first twelve
      {"NEXTHOPS 2 #abcdefghij", "NONE\r\n"},     // eleven are another name
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(say(line), reply) << line;
}

}  // namespace
