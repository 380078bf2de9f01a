// A real tovrin with a fake neighbour: what its chat server's control connection hears, and
// what the neighbour sees of the advertisements that the commands set off.
#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// Long advertisement cycle and neighbour time-out, so that every advertisement in a test is
// one that a command set off and the sequence numbers are known.
const std::vector<std::string> kQuietTimers{"-a", "60", "-n", "120", "-r", "1"};

class ControlLink : public testing::Test {
 protected:
  void SetUp() override {
    neighbour_ = std::make_unique<UdpPeer>(net_.node(2).host, net_.node(2).routing_port);
    ASSERT_TRUE(neighbour_->bound());
    daemon_ = startTovrin(net_, 1, {2}, kQuietTimers);
    ASSERT_TRUE(daemon_ && daemon_->running());
    // The first advertisement, sent at start-up, carries sequence number 1.
    ASSERT_TRUE(advertisement([](const Datagram& d) { return d.seqnum == 1; }));
    ASSERT_TRUE(connect(link_));
  }

  bool connect(LineClient& c) { return c.connect(net_.node(1).host, net_.node(1).local_port); }

  // The first advertisement of node 1 that `match` accepts, acknowledged so that it is not
  // sent again.
  std::optional<Datagram> advertisement(const std::function<bool(const Datagram&)>& match) {
    auto bytes = neighbour_->receiveMatching([&](const std::vector<uint8_t>& b) {
      const Datagram d = Datagram::decode(b);
      return d.isAdvertisement() && d.nodeID == 1 && match(d);
    });
    if (!bytes) return std::nullopt;
    const Datagram d = Datagram::decode(*bytes);
    neighbour_->sendTo(net_.node(1).host, net_.node(1).routing_port, ackBytes(1, d.seqnum));
    return d;
  }

  TestNetwork net_{{1, 2}};
  std::unique_ptr<UdpPeer> neighbour_;
  std::unique_ptr<Process> daemon_;
  LineClient link_;
};

struct Step {
  const char* line;
  std::vector<std::string> users;
  std::vector<std::string> channels;
};

TEST_F(ControlLink, RegistrationsAreAnsweredAndAdvertisedAtOnce) {
  const std::vector<Step> story{
      {"ADDUSER alice", {"alice"}, {}},
      {"ADDUSER bob", {"alice", "bob"}, {}},
      {"ADDCHAN #c", {"alice", "bob"}, {"#c"}},
      {"REMOVEUSER alice", {"bob"}, {"#c"}},
      {"REMOVECHAN #c", {"bob"}, {}},
      {"ADDUSER abcdefghijklmnop", {"bob", "abcdefghijkl"}, {}},
      {"REMOVEUSER abcdefghijklmnop", {"bob"}, {}},
  };
  uint32_t seq = 1;
  for (const Step& s : story) {
    SCOPED_TRACE(s.line);
    link_.sendLine(s.line);
    EXPECT_EQ(link_.readLine(), "OK");
    ++seq;
    const auto ad = advertisement([&](const Datagram& d) { return d.seqnum == seq; });
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->users, s.users);
    EXPECT_EQ(ad->channels, s.channels);
    EXPECT_EQ(ad->links, std::vector<uint32_t>{2});
  }
}

TEST_F(ControlLink, CommandsThatChangeNothingStillAdvertiseButGetNoReply) {
  // Each line is followed by a question, whose answer is then the next line heard.
  const std::vector<std::pair<const char*, bool>> lines{
      {"ADDUSER alice", true},   // "OK" and an advertisement
      {"ADDUSER alice", false},  // no reply, but an advertisement
      {"REMOVEUSER zed", false},
      {"REMOVECHAN #zz", false},
  };
  uint32_t seq = 1;
  for (const auto& [line, answered] : lines) {
    SCOPED_TRACE(line);
    link_.sendLine(line);
    link_.sendLine("NEXTHOP nobody");
    if (answered) {
      EXPECT_EQ(link_.readLine(), "OK");
    }
    EXPECT_EQ(link_.readLine(), "NONE");
    ++seq;
    const auto ad = advertisement([&](const Datagram& d) { return d.seqnum == seq; });
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->users, std::vector<std::string>{"alice"});
  }
  // Ignored lines: nothing is answered and nothing advertised.
  for (const char* line : {"ADDUSER", "adduser carol", "HELLO", "   "}) link_.sendLine(line);
  link_.sendLine("ADDCHAN #c");
  EXPECT_EQ(link_.readLine(), "OK");
  const auto ad = advertisement([&](const Datagram& d) { return d.seqnum > seq; });
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->seqnum, seq + 1);
  EXPECT_EQ(ad->users, std::vector<std::string>{"alice"});
  EXPECT_EQ(ad->channels, std::vector<std::string>{"#c"});
}

TEST_F(ControlLink, LinesSplitAcrossWritesAreJoined) {
  link_.sendRaw("ADDU");
  link_.sendRaw("SER carol\r\nNEXTHOP no");
  link_.sendRaw("body\r\n\r\n\nUSERTABLE\n");
  EXPECT_EQ(link_.readLines(3), (std::vector<std::string>{"OK", "NONE", "OK 0"}));
}

TEST_F(ControlLink, RepliesGoToTheConnectionThatAsked) {
  LineClient second;  // accepted last
  ASSERT_TRUE(connect(second));
  second.sendLine("USERTABLE");
  ASSERT_EQ(second.readLine(), "OK 0");

  link_.sendLine("ADDUSER alice");
  EXPECT_EQ(link_.readLine(), "OK");
  second.sendLine("ADDUSER bob");
  EXPECT_EQ(second.readLine(), "OK");
  link_.sendLine("NEXTHOP nobody");
  EXPECT_EQ(link_.readLine(), "NONE");

  // After the newer connection has gone, the older one is still answered.
  second.close();
  link_.sendLine("REMOVEUSER alice");
  EXPECT_EQ(link_.readLine(), "OK");
  second = LineClient();
  ASSERT_TRUE(connect(second));
  second.sendLine("NEXTHOP nobody");
  EXPECT_EQ(second.readLine(), "NONE");
  EXPECT_TRUE(link_.silentFor(300ms));
}

TEST_F(ControlLink, NeighbourUsersAreFoundThroughIt) {
  Datagram ad;
  ad.nodeID = 2;
  ad.seqnum = 1;
  ad.links = {1};
  ad.users = {"zoe"};
  ad.channels = {"#z"};
  neighbour_->sendTo(net_.node(1).host, net_.node(1).routing_port, ad.encode());
  ASSERT_TRUE(waitFor([&] {
    link_.sendLine("NEXTHOP zoe");
    return link_.readLine() == "OK 2 1";
  }));
  link_.sendLine("USERTABLE");
  EXPECT_EQ(link_.readLines(2), (std::vector<std::string>{"OK 1", "zoe 2 1"}));
  link_.sendLine("NEXTHOPS 1 #z");
  EXPECT_EQ(link_.readLine(), "OK 2");
  link_.sendLine("NEXTHOPS 2 #z");
  EXPECT_EQ(link_.readLine(), "NONE");
  link_.sendLine("CHANTABLE");
  EXPECT_EQ(link_.readLines(2), (std::vector<std::string>{"OK 1", "#z 1 2"}));
}

// Runs a command line; its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  pclose(pipe);
  return out;
}

TEST_F(ControlLink, TablesToolPrintsBothTablesBesideTheChatServersConnection) {
  Datagram ad;
  ad.nodeID = 2;
  ad.seqnum = 1;
  ad.links = {1};
  ad.users = {"zoe", "yann"};
  ad.channels = {"#z"};
  neighbour_->sendTo(net_.node(1).host, net_.node(1).routing_port, ad.encode());
  ASSERT_TRUE(waitFor([&] {
    link_.sendLine("NEXTHOP yann");
    return link_.readLine() == "OK 2 1";
  }));
  const std::string tool = std::string(SOURCE_DIR) + "/tools/tovrin-tables ";
  const std::string byAddress =
      run(tool + net_.node(1).host + " " + std::to_string(net_.node(1).local_port));
  EXPECT_NE(byAddress.find("Users (2)"), std::string::npos) << byAddress;
  EXPECT_NE(byAddress.find("zoe   2         1"), std::string::npos) << byAddress;
  EXPECT_NE(byAddress.find("yann  2         1"), std::string::npos) << byAddress;
  EXPECT_NE(byAddress.find("Channel forwarding (1)"), std::string::npos) << byAddress;
  EXPECT_NE(byAddress.find("#z       1       2"), std::string::npos) << byAddress;

  const std::string config = net_.writeConfig(1, {2});
  EXPECT_EQ(run(tool + "-i 1 -c " + config), byAddress);

  // The chat server's connection is still answered, and heard none of the tool's replies.
  link_.sendLine("NEXTHOP zoe");
  EXPECT_EQ(link_.readLine(), "OK 2 1");
}

}  // namespace
