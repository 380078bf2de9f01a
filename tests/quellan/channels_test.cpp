/*
 * Drives channel commands through parseCmd on a fixture whose entry 0 carries the daemon's nick.
 * JOIN, PART, LIST, WHO and NAMES replies are read from each client's far end, the daemon's
 * ADDCHAN and REMOVECHAN lines are read from entry 0, and roomTable shows the server's room slots.
 * Tests drain every entry before the step they check, so each expectation covers only the lines
 * that one command produced.
 */
#include <gmock/gmock.h>

#include <cstdio>
#include <sstream>

#include "chat_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChannelsTest : public ChatFixture {
 protected:
  // Reads and throws away everything queued for every entry, the daemon's included.
  void drainAll() {
    for (int i = 0; i < connectionCount(); ++i) linesTo(i);
  }
};

TEST_F(ChannelsTest, FirstJoinCreatesRoomAndTellsDaemon) {
  registerClient(1, "alice");
  say(1, "JOIN #chat");
  EXPECT_THAT(linesTo(1), ElementsAre(":alice JOIN #chat", ":srv 353 alice = #chat :alice",
                                      ":srv 366 alice #chat :End of /NAMES list"));
  // Only the first member of a room makes the daemon hear of the channel.
  EXPECT_THAT(linesTo(0), ElementsAre("ADDCHAN #chat"));
  EXPECT_EQ(fieldView(connections[1].channel), "#chat");
  EXPECT_THAT(roomTable(), ElementsAre("#chat:alice"));
}

TEST_F(ChannelsTest, JoiningExistingRoomAnnouncesToAllMembersInOrder) {
  registerClient(1, "A");
  registerClient(2, "B");
  registerClient(3, "C");
  say(1, "JOIN &r");
  say(2, "JOIN &r");
  drainAll();

  say(3, "JOIN &r");
  EXPECT_THAT(linesTo(1), ElementsAre(":C JOIN &r"));
  EXPECT_THAT(linesTo(2), ElementsAre(":C JOIN &r"));
  EXPECT_THAT(linesTo(3), ElementsAre(":C JOIN &r", ":srv 353 C = &r :A B C",
                                      ":srv 366 C &r :End of /NAMES list"));
  EXPECT_THAT(linesTo(0), IsEmpty()) << "the daemon knows the channel already";
  EXPECT_THAT(roomTable(), ElementsAre("&r:A,B,C"));
}

// A member alone in its room that joins another gets a QUIT line for the old room, the old room is
// removed, and the daemon hears REMOVECHAN before ADDCHAN.
TEST_F(ChannelsTest, JoinMovesAloneMemberAndDaemonHearsRemoveBeforeAdd) {
  registerClient(1, "alice");
  say(1, "JOIN #old");
  drainAll();
  say(1, "JOIN #new");
  EXPECT_THAT(linesTo(1), ElementsAre(":alice!user@localhost QUIT :alice has left the channel",
                                      ":alice JOIN #new", ":srv 353 alice = #new :alice",
                                      ":srv 366 alice #new :End of /NAMES list"));
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVECHAN #old", "ADDCHAN #new"));
  EXPECT_THAT(roomTable(), ElementsAre("#new:alice"));
}

TEST_F(ChannelsTest, JoinOfOwnRoomChangesNothing) {
  registerClient(1, "alice");
  say(1, "JOIN #r");
  drainAll();
  say(1, "JOIN #r");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty());
  EXPECT_THAT(roomTable(), ElementsAre("#r:alice"));
}

// With the four default rooms in use, u2 leaving #r2 frees its slot; the table keeps the other
// rooms in their order and lists #r5 last.
TEST_F(ChannelsTest, FourRoomsThenFifthNameTakesFreedSlot) {
  for (int i = 1; i <= 4; ++i) {
    registerClient(i, "u" + std::to_string(i));
    say(i, "JOIN #r" + std::to_string(i));
  }
  drainAll();
  say(2, "JOIN #r5");
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVECHAN #r2", "ADDCHAN #r5"));
  EXPECT_THAT(roomTable(), ElementsAre("#r1:u1", "#r3:u3", "#r4:u4", "#r5:u2"));
}

struct JoinNameCase {
  std::string param;
  std::string room;  // empty: refused
};

class JoinNames : public ChannelsTest, public ::testing::WithParamInterface<JoinNameCase> {};

// The parameter is appended to "JOIN" as it stands, so the empty case sends a bare JOIN. Names are
// cut to nine characters without splitting on commas ("#a,#b,#c,#d" keeps "#a,#b,#c,"), only the
// first word counts, and a name not starting with & or # is refused with 431.
TEST_P(JoinNames, NameIsCutToNineOrRefused) {
  registerClient(1, "alice");
  say(1, "JOIN" + GetParam().param);
  if (GetParam().room.empty()) {
    EXPECT_THAT(linesTo(1),
                ElementsAre(":srv 431 :Channel name should be preceded by & or # for servers"));
    EXPECT_EQ(host.numRooms, 0);
    EXPECT_THAT(linesTo(0), IsEmpty());
  } else {
    EXPECT_THAT(roomTable(), ElementsAre(GetParam().room + ":alice"));
    EXPECT_THAT(linesTo(0), ElementsAre("ADDCHAN " + GetParam().room));
  }
}

INSTANTIATE_TEST_SUITE_P(Names, JoinNames,
                         ::testing::Values(JoinNameCase{" #abcdefghijkl", "#abcdefgh"},
                                           JoinNameCase{" #a,#b,#c,#d", "#a,#b,#c,"},
                                           JoinNameCase{" &x extra words", "&x"},
                                           JoinNameCase{" chat", ""}, JoinNameCase{"", ""},
                                           JoinNameCase{"    ", ""}, JoinNameCase{" %x", ""}));

TEST_F(ChannelsTest, PartOfOnlyMemberRemovesRoom) {
  registerClient(1, "alice");
  say(1, "JOIN #r");
  drainAll();
  // PART leaves the member's own room whatever name follows it; a sole member's room is removed,
  // so the LIST after shows only its header and end lines.
  say(1, "PART #ignored");
  EXPECT_THAT(linesTo(1), ElementsAre(":alice!user@localhost QUIT :alice has left the channel"));
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVECHAN #r"));
  say(1, "LIST");
  EXPECT_THAT(linesTo(1),
              ElementsAre(":srv 321 alice Channel :Users Name", ":srv 323 alice :End of /LIST"));
}

// A client in no room that parts gets no reply, and the daemon hears nothing.
TEST_F(ChannelsTest, PartOutsideRoomIsSilent) {
  registerClient(1, "alice");
  say(1, "PART");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty());
}

// The unregistered entry 4 has an empty nick, which leaves two blanks after each numeric; rooms
// are listed newest first with their member counts.
TEST_F(ChannelsTest, ListShowsNewestRoomFirstEvenToUnregistered) {
  registerClient(1, "A");
  registerClient(2, "B");
  registerClient(3, "C");
  say(1, "JOIN #first");
  say(2, "JOIN #second");
  say(3, "JOIN #second");
  drainAll();
  attach(4);
  say(4, "LIST");
  EXPECT_THAT(linesTo(4), ElementsAre(":srv 321  Channel :Users Name", ":srv 322  #second :2",
                                      ":srv 322  #first :1", ":srv 323  :End of /LIST"));
}

// Each 352 line carries the member's user name, host localhost, the server name, the nick and the
// real name as registered, trailing blank included.
TEST_F(ChannelsTest, WhoListsMembersInOrder) {
  registerClient(1, "alice", "al");
  registerClient(2, "bob", "bo");
  say(1, "JOIN #r");
  say(2, "JOIN #r");
  drainAll();
  say(2, "WHO #r");
  EXPECT_THAT(linesTo(2), ElementsAre(":srv 352 bob #r al localhost srv alice H :0 Real alice ",
                                      ":srv 352 bob #r bo localhost srv bob H :0 Real bob ",
                                      ":srv 315 bob #r :End of /WHO list."));
}

struct WhoMissCase {
  const char* line;
};

class WhoMisses : public ChannelsTest, public ::testing::WithParamInterface<WhoMissCase> {};

// A bare WHO, a name that differs only in case, a name of no room and a longer name that begins
// with the room's name all get the same 431 reply.
TEST_P(WhoMisses, NoSuchChannel) {
  registerClient(1, "alice");
  say(1, "JOIN #Room");
  drainAll();
  say(1, GetParam().line);
  EXPECT_THAT(linesTo(1), ElementsAre(":srv 431 :No such channel exists on this server"));
}

INSTANTIATE_TEST_SUITE_P(Lines, WhoMisses,
                         ::testing::Values(WhoMissCase{"WHO"}, WhoMissCase{"WHO #room"},
                                           WhoMissCase{"WHO #elsewhere"},
                                           WhoMissCase{"WHO #Roomxxxxxxx"}));

TEST_F(ChannelsTest, NamesOfALargeRoomComeOverSeveralWholeLines) {
  // 60 nicks of 9 characters are 599 characters of list: cut at the length of one line they
  // would lose names and maim the last one.
  constexpr int kClients = 60;
  useCapacity(kClients);
  std::vector<std::string> nicks;
  for (int i = 1; i <= kClients; ++i) {
    char nick[16];
    std::snprintf(nick, sizeof(nick), "member%03d", i);
    nicks.emplace_back(nick);
    registerClient(i, nick);
    say(i, "JOIN #big");
    // Every earlier member's lines are read away after its join; only the last joiner's replies
    // are kept for checking.
    if (i < kClients) linesTo(i);
  }
  const Lines lines = linesTo(kClients);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), ":srv 366 member060 #big :End of /NAMES list");
  std::vector<std::string> named;
  // The last line is the 366 checked above; every other line must be a JOIN or a 353 with the full
  // prefix, and must be at most 511 bytes with CR LF.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find(" JOIN ") != std::string::npos) continue;
    const std::string prefix = ":srv 353 member060 = #big :";
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    EXPECT_LE(lines[i].size() + 2, 511u);
    std::istringstream list(lines[i].substr(prefix.size()));
    for (std::string nick; list >> nick;) named.push_back(nick);
  }
  // All 60 nicks come back whole and in join order across the 353 lines.
  EXPECT_EQ(named, nicks);
}
