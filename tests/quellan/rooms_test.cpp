/*
 * Calls the nick grammar check and the room, lookup, neighbour and buffer helpers directly, on the
 * state that ChatFixture sets up through registered clients. Room slots are numbered from 1, and
 * entry 0 is the daemon link, whose nick is !@$. Leaving a room keeps the order of the remaining
 * members and rooms, clears the slot that is freed at the end, and tells the daemon only when a
 * room empties.
 */
#include <gmock/gmock.h>

#include "chat_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct NickCase {
  const char* nick;
  int wellFormed;
};

class NickGrammar : public ::testing::TestWithParam<NickCase> {};

TEST_P(NickGrammar, AcceptsLetterThenLettersDigitsAndSpecials) {
  EXPECT_EQ(checkNickFormat(GetParam().nick), GetParam().wellFormed) << GetParam().nick;
}

// A nick starts with a letter, followed by letters, digits or any of -[]\`^{|}. Empty strings, a
// leading digit or special character, underscore, dot, blanks, @ and non-ASCII bytes are all
// refused, so the daemon link's nick !@$ can never be taken.
INSTANTIATE_TEST_SUITE_P(Nicks, NickGrammar,
                         ::testing::Values(NickCase{"a", 1}, NickCase{"Z", 1}, NickCase{"alice", 1},
                                           NickCase{"Bob42", 1}, NickCase{"x-[]\\`^{|}", 1},
                                           NickCase{"w9-", 1}, NickCase{"a^", 1}, NickCase{"", 0},
                                           NickCase{"1abc", 0}, NickCase{"-abc", 0},
                                           NickCase{"[abc", 0}, NickCase{"a_b", 0},
                                           NickCase{"a.b", 0}, NickCase{"a b", 0},
                                           NickCase{"a\tb", 0}, NickCase{"caf\xC3\xA9", 0},
                                           NickCase{"a@b", 0}, NickCase{"!@$", 0}));

class RoomsTest : public ChatFixture {
 protected:
  // Puts the registered client of `entry` into `room`, as JOIN does, and reads the replies away.
  void join(int entry, const std::string& room) {
    // Every entry is drained, entry 0 included, so later expectations see only the lines caused by
    // the step under test.
    say(entry, "JOIN " + room);
    for (int i = 0; i < connectionCount(); ++i) linesTo(i);
  }
};

// checkChannel matches case-sensitively and returns the room's slot from 1, or -1 when nothing
// matches, including for an empty name.
TEST_F(RoomsTest, RoomNamesDifferingInCaseAreDifferentRooms) {
  registerClient(1, "alice");
  registerClient(2, "bob");
  join(1, "#Chat");
  join(2, "#chat");
  EXPECT_EQ(checkChannel("#Chat"), 1);
  EXPECT_EQ(checkChannel("#chat"), 2);
  EXPECT_EQ(checkChannel("#CHAT"), -1);
  EXPECT_EQ(checkChannel(""), -1);
}

// Every member, B included, gets the QUIT notice. C moves down into B's place, the freed last
// member slot is cleared, and with the room still in use the daemon gets no line.
TEST_F(RoomsTest, LeavingMiddleMemberNotifiesAllAndKeepsOrder) {
  registerClient(1, "A");
  registerClient(2, "B", "bee");
  registerClient(3, "C");
  join(1, "#r");
  join(2, "#r");
  join(3, "#r");

  removeFromChan("B");

  const std::string quit = ":B!bee@localhost QUIT :B has left the channel";
  EXPECT_THAT(linesTo(1), ElementsAre(quit));
  EXPECT_THAT(linesTo(2), ElementsAre(quit));
  EXPECT_THAT(linesTo(3), ElementsAre(quit));
  EXPECT_THAT(roomTable(), ElementsAre("#r:A,C"));
  EXPECT_EQ(rooms[1].numUsers, 2);
  EXPECT_TRUE(rooms[1].users[2][0] == '\0') << "the freed member slot is cleared";
  EXPECT_THAT(fieldView(connections[2].channel), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty()) << "the room is not empty: nothing for the daemon";
}

// When #two empties, the daemon hears REMOVECHAN, #three moves down from slot 3 to slot 2,
// numRooms drops to 2 and slot 3 is cleared. Later lookups and removals then find #three in slot
// 2.
TEST_F(RoomsTest, EmptiedRoomIsRemovedAndLaterRoomsMoveDown) {
  registerClient(1, "A");
  registerClient(2, "B");
  registerClient(3, "C");
  registerClient(4, "D");
  join(1, "#one");
  join(2, "#two");
  join(3, "#three");
  join(4, "#three");

  removeFromChan("B");

  EXPECT_THAT(linesTo(0), ElementsAre("REMOVECHAN #two"));
  EXPECT_THAT(roomTable(), ElementsAre("#one:A", "#three:C,D"));
  EXPECT_EQ(host.numRooms, 2);
  EXPECT_EQ(rooms[2].numUsers, 2);
  EXPECT_TRUE(rooms[3].name[0] == '\0' && rooms[3].numUsers == 0) << "the last slot is cleared";
  EXPECT_EQ(checkChannel("#three"), 2);

  removeFromChan("D");
  EXPECT_THAT(roomTable(), ElementsAre("#one:A", "#three:C")) << "found in slot 2";
}

TEST_F(RoomsTest, ClientInNoRoomLeavesWithoutNoticeOrDaemonLine) {
  registerClient(1, "A");
  removeFromChan("A");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty());
}

// A rename keeps the member's position, and the new name must end right after its fourth
// character.
TEST_F(RoomsTest, RenamingMemberKeepsItsPlace) {
  registerClient(1, "A");
  registerClient(2, "B");
  join(1, "#r");
  join(2, "#r");
  nickChannel(1, "A", "Anna");
  EXPECT_THAT(roomTable(), ElementsAre("#r:Anna,B"));
  EXPECT_TRUE(rooms[1].users[0][4] == '\0') << "no rest of a longer old nick";
}

// findUser matches case-sensitively and returns the entry, so !@$ is found on entry 0 and an empty
// nick matches no entry. checkNick returns 0 for a nick in use and 1 for a free one.
TEST_F(RoomsTest, LookupsOfNicks) {
  registerClient(2, "alice");
  EXPECT_EQ(findUser("alice"), 2);
  EXPECT_EQ(findUser("Alice"), -1);
  EXPECT_EQ(findUser("!@$"), 0);
  EXPECT_EQ(findUser(""), -1) << "entries without a nick are no match";
  EXPECT_EQ(checkNick("alice"), 0);
  EXPECT_EQ(checkNick("!@$"), 0);
  EXPECT_EQ(checkNick("bob"), 1);
}

TEST_F(RoomsTest, MessageOfTheDay) {
  registerClient(1, "alice");
  sendMotd(1);
  EXPECT_THAT(linesTo(1), ElementsAre(":srv 375 alice :- srv Message of the day - ",
                                      ":srv 372 alice :- Welcome to Nimbrel IRC Server v0.1",
                                      ":srv 376 alice :End of /MOTD command"));
}

// findNeighbor searches only the first neighbors pointers and returns the index there, or -1. The
// globals are restored afterwards because other tests share them.
TEST_F(RoomsTest, NeighboursFoundByNodeId) {
  rt_config_entry_t two{2, 0, 0, 0, 0};
  rt_config_entry_t five{5, 0, 0, 0, 0};
  neighborNodes[0] = &two;
  neighborNodes[1] = &five;
  neighbors = 2;
  EXPECT_EQ(findNeighbor(5), 1);
  EXPECT_EQ(findNeighbor(2), 0);
  EXPECT_EQ(findNeighbor(3), -1);
  neighbors = 0;
  neighborNodes.fill(nullptr);
}

// shift copies the string that starts inside the same buffer to its front, returning 4 for def
// here. An empty or null source returns 0 and leaves the buffer unchanged.
TEST(Shift, CopiesTokenToFrontOfItsOwnBuffer) {
  char buf[16] = "abc\ndef";
  EXPECT_EQ(shift(buf, buf + 4), 4);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(shift(buf, ""), 0);
  EXPECT_EQ(shift(buf, nullptr), 0);
  EXPECT_STREQ(buf, "def");
}
