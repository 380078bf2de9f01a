/*
 * Drives a client entry through parsing and registration and checks the exact replies on that
 * entry and the lines sent to the daemon link on entry 0. It covers refusals with their numeric
 * replies, registration once both NICK and USER are in (in either order), nick changes and QUIT
 * with their room notices, verbose tracing, and welcome mode, where 001 to 004 come before the
 * message of the day and PING is answered. registerClient, attach, say and linesTo come from
 * ChatFixture; linesTo also drains what it returns.
 */
#include <gmock/gmock.h>

#include "chat_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The three message-of-the-day lines that close every successful registration, addressed to the
// new nick.
const Lines kMotdFor(const std::string& nick) {
  return {":srv 375 " + nick + " :- srv Message of the day - ",
          ":srv 372 " + nick + " :- Welcome to Nimbrel IRC Server v0.1",
          ":srv 376 " + nick + " :End of /MOTD command"};
}

}  // namespace

class RegistrationTest : public ChatFixture {};

// One refusal: the before lines set the entry up and their replies are drained at 251, so only the
// reply to line is compared.
struct ReplyCase {
  const char* name;
  std::vector<std::string> before;  // sent first, replies ignored
  std::string line;
  Lines expected;
};

class UnregisteredReplies : public ChatFixture, public ::testing::WithParamInterface<ReplyCase> {};

// Besides the exact reply, each refusal must send nothing to the daemon and leave the entry's
// socket open.
TEST_P(UnregisteredReplies, GivesExactlyTheReply) {
  attach(1);
  for (const std::string& line : GetParam().before) say(1, line);
  linesTo(1);
  say(1, GetParam().line);
  EXPECT_EQ(linesTo(1), GetParam().expected);
  EXPECT_THAT(linesTo(0), IsEmpty()) << "a refusal tells the daemon nothing";
  EXPECT_NE(connections[1].sock, 0) << "a refusal keeps the connection";
}

// Commands are case-sensitive and 421 echoes the unknown word; MOTD and PING are unknown outside
// welcome mode; leading blanks are skipped and an all-blank line gets no reply. A 432 reply shows
// the nick already cut to nine characters (abcdefgh_xyz becomes abcdefgh_), and USER needs four
// parameters with a real name that starts with a colon.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UnregisteredReplies,
    ::testing::Values(
        ReplyCase{"LowerCaseCommand", {}, "nick alice", {":srv 421 nick :Unknown command"}},
        ReplyCase{"Motd", {}, "MOTD", {":srv 421 MOTD :Unknown command"}},
        ReplyCase{"PingWithoutWelcomeMode", {}, "PING :tok", {":srv 421 PING :Unknown command"}},
        ReplyCase{"UnknownAfterBlanks", {}, "   HELLO there", {":srv 421 HELLO :Unknown command"}},
        ReplyCase{"OnlyBlanks", {}, "     ", {}},
        ReplyCase{
            "PrivmsgUnregistered", {}, "PRIVMSG bob :hi", {":srv 451 :You have not registered"}},
        ReplyCase{
            "JoinUnregistered", {"NICK alice"}, "JOIN #a", {":srv 451 :You have not registered"}},
        ReplyCase{"PartUnregistered", {}, "PART", {":srv 451 :You have not registered"}},
        ReplyCase{"QuitUnregistered", {}, "QUIT :bye", {":srv 451 :You have not registered"}},
        ReplyCase{"NickMissing", {}, "NICK", {":srv 431 :No nickname given"}},
        ReplyCase{"NickDigitFirst", {}, "NICK 9lives", {":srv 432 9lives :Erroneus nickname"}},
        ReplyCase{"NickErrorQuotesCutForm",
                  {},
                  "NICK abcdefgh_xyz",
                  {":srv 432 abcdefgh_ :Erroneus nickname"}},
        ReplyCase{"NickOfDaemonLink", {}, "NICK !@$", {":srv 432 !@$ :Erroneus nickname"}},
        ReplyCase{"NickAlreadyOwn",
                  {"NICK alice"},
                  "NICK alice",
                  {":srv 433 alice :Nickname is already in use"}},
        ReplyCase{"UserNoParams", {}, "USER", {":srv 461 USER :Not enough parameters"}},
        ReplyCase{"UserOneParam", {}, "USER u", {":srv 461 USER :Not enough parameters"}},
        ReplyCase{"UserTwoParams", {}, "USER u h", {":srv 461 USER :Not enough parameters"}},
        ReplyCase{"UserThreeParams", {}, "USER u h s", {":srv 461 USER :Not enough parameters"}},
        ReplyCase{"UserRealNameWithoutColon",
                  {"NICK alice"},
                  "USER u h s Real",
                  {":srv 461 USER :Not enough parameters"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Registration happens on whichever of NICK and USER completes the pair. serverName is set to srv
// whatever the client sends, and the real name keeps a trailing blank.
TEST_F(RegistrationTest, NickThenUserRegistersOnUser) {
  attach(1);
  say(1, "NICK alice");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_EQ(connections[1].registered, 0);
  say(1, "USER al host server :Alice Smith");
  EXPECT_EQ(linesTo(1), kMotdFor("alice"));
  EXPECT_THAT(linesTo(0), ElementsAre("ADDUSER alice"));
  EXPECT_EQ(connections[1].registered, 1);
  EXPECT_EQ(fieldView(connections[1].userName), "al");
  EXPECT_EQ(fieldView(connections[1].serverName), "srv")
      << "the server's own name, not the client's";
  EXPECT_EQ(fieldView(connections[1].realName), "Alice Smith ");
}

TEST_F(RegistrationTest, UserThenNickRegistersOnNick) {
  attach(1);
  say(1, "USER al host server :Alice");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(0), IsEmpty());
  say(1, "NICK alice");
  EXPECT_EQ(linesTo(1), kMotdFor("alice"));
  EXPECT_THAT(linesTo(0), ElementsAre("ADDUSER alice"));
}

// Nicks are cut before the duplicate check, so abcdefghiZZZ becomes abcdefghi and collides with
// entry 1.
TEST_F(RegistrationTest, LongNickIsCutToNineCharacters) {
  attach(1);
  say(1, "NICK abcdefghijkl");
  EXPECT_EQ(fieldView(connections[1].nick), "abcdefghi");
  attach(2);
  say(2, "NICK abcdefghiZZZ");
  EXPECT_THAT(linesTo(2), ElementsAre(":srv 433 abcdefghi :Nickname is already in use"));
}

// With no name for the peer address, the host name is the dotted quad itself.
TEST_F(RegistrationTest, ReverseLookupWithoutNameGivesDottedQuad) {
  attach(1, "127.3.4.5");
  say(1, "USER u h s :R");
  EXPECT_EQ(fieldView(connections[1].hostName), "127.3.4.5");
}

// A USER with three parameters still stores userName and hostName before replying 461, but without
// a real name the later NICK does not complete registration.
TEST_F(RegistrationTest, RefusedUserKeepsWhatItSetBeforeTheRefusal) {
  attach(1);
  say(1, "USER kept h s");
  EXPECT_EQ(fieldView(connections[1].userName), "kept");
  EXPECT_EQ(fieldView(connections[1].hostName), "localhost");
  say(1, "NICK alice");
  EXPECT_EQ(connections[1].registered, 0) << "no real name yet";
}

struct RealNameCase {
  std::string params;
  std::string realName;
};

class RealNames : public ChatFixture, public ::testing::WithParamInterface<RealNameCase> {};

// The real name is rebuilt word by word with one blank after each word: runs of blanks collapse, a
// lone colon gives a single blank, and only the leading colon is removed.
TEST_P(RealNames, EveryWordFollowedByOneBlank) {
  attach(1);
  say(1, "USER u h s " + GetParam().params);
  EXPECT_EQ(fieldView(connections[1].realName), GetParam().realName);
}

// A 600-character real name is cut to 511 characters.
INSTANTIATE_TEST_SUITE_P(
    Words, RealNames,
    ::testing::Values(RealNameCase{":a b c", "a b c "}, RealNameCase{":a   b", "a b "},
                      RealNameCase{":", " "}, RealNameCase{":x :y", "x :y "},
                      RealNameCase{":" + std::string(600, 'r'), std::string(511, 'r')}));

// Once registered, any USER gets 462, even one with no parameters, so the reregister check comes
// before the parameter count; userName keeps the value registerClient gave it.
TEST_F(RegistrationTest, UserFromRegisteredClientIsRefused) {
  registerClient(1, "alice");
  say(1, "USER other h s :Other");
  EXPECT_THAT(linesTo(1), ElementsAre(":srv 462 :You may not reregister"));
  say(1, "USER");
  EXPECT_THAT(linesTo(1), ElementsAre(":srv 462 :You may not reregister"));
  EXPECT_EQ(fieldView(connections[1].userName), "user");
}

// A refused NICK leaves the second entry with no nick at all.
TEST_F(RegistrationTest, NickHeldByAnotherClientIsRefused) {
  registerClient(1, "alice");
  attach(2);
  say(2, "NICK alice");
  EXPECT_THAT(linesTo(2), ElementsAre(":srv 433 alice :Nickname is already in use"));
  EXPECT_THAT(fieldView(connections[2].nick), IsEmpty());
}

// The notice uses the old prefix and reaches every room member, the sender included. The daemon
// hears REMOVEUSER for the old nick before ADDUSER for the new one, and the member slot is renamed
// in place.
TEST_F(RegistrationTest, NickChangeSeenByEveryRoomMemberThenDaemonLearnsIt) {
  registerClient(1, "alice", "al");
  registerClient(2, "bob");
  say(1, "JOIN #r");
  say(2, "JOIN #r");
  for (int i = 0; i < 3; ++i) linesTo(i);

  say(1, "NICK anna");
  const std::string change = ":alice!al@localhost NICK anna";
  EXPECT_THAT(linesTo(1), ElementsAre(change));
  EXPECT_THAT(linesTo(2), ElementsAre(change));
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER alice", "ADDUSER anna"));
  EXPECT_EQ(rooms[1].users[0].data(), std::string("anna"));
}

// With no room there is nobody to notify, so not even the sender gets a line.
TEST_F(RegistrationTest, NickChangeOutsideRoomOnlyTellsDaemon) {
  registerClient(1, "alice");
  say(1, "NICK anna");
  EXPECT_THAT(linesTo(1), IsEmpty());
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER alice", "ADDUSER anna"));
}

// parseCmd returns false when the command reset its own entry, so a caller must not use that entry
// afterwards. Bob's room empties, so REMOVECHAN follows REMOVEUSER, while alice's room is kept.
TEST_F(RegistrationTest, QuitLeavesRoomTellsDaemonAndFreesEntry) {
  registerClient(1, "alice", "al");
  registerClient(2, "bob");
  say(1, "JOIN #solo");
  say(2, "JOIN #pair");
  for (int i = 0; i < 3; ++i) linesTo(i);

  std::string quit = "QUIT :going";
  EXPECT_FALSE(parseCmd(quit, 2)) << "the command reset its own entry";

  const std::string notice = ":bob!user@localhost QUIT :bob has left the channel";
  EXPECT_THAT(linesTo(2), ElementsAre(notice)) << "the leaver sees its own notice";
  EXPECT_TRUE(closedFor(2));
  EXPECT_THAT(linesTo(0), ElementsAre("REMOVEUSER bob", "REMOVECHAN #pair"));
  EXPECT_EQ(connections[2].sock, 0);
  EXPECT_THAT(fieldView(connections[2].nick), IsEmpty());
  EXPECT_EQ(connections[2].registered, 0);
  EXPECT_THAT(roomTable(), ElementsAre("#solo:alice"));
}

// Verbose level 1 traces every line as Command[entry]: line, and that includes the daemon's
// answers on entry 0.
TEST_F(RegistrationTest, VerboseTracesEveryLineDaemonAnswersIncluded) {
  argList.verbose = 1;
  attach(1);
  testing::internal::CaptureStdout();
  say(1, "LIST");
  say(0, "OK");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Command[1]: LIST\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Command[0]: OK\n"), std::string::npos) << out;
}

// After a successful USER, verbose mode also prints the four stored fields; the real name keeps
// its trailing blank.
TEST_F(RegistrationTest, VerboseUserPrintsTheRegisteredFields) {
  argList.verbose = 1;
  attach(1);
  testing::internal::CaptureStdout();
  say(1, "USER al h s :Alice Smith");
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "Command[1]: USER al h s :Alice Smith\n"
      "\nUser Registered As: \n"
      "\tuserName: al\n\thostName: localhost\n\tserverName: srv\n\trealName: Alice Smith \n\n");
}

// Tracing needs verbose to be exactly 1; level 2 prints nothing.
TEST_F(RegistrationTest, NoTraceUnlessVerboseIsExactlyOne) {
  argList.verbose = 2;
  attach(1);
  testing::internal::CaptureStdout();
  say(1, "LIST");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- the welcome mode ---

class WelcomeModeTest : public ChatFixture {
 protected:
  // Welcome mode is turned on after the base setup, for every test built on this fixture.
  void SetUp() override {
    ChatFixture::SetUp();
    serverOptions.welcome = true;
  }
};

// Seven lines: 001 to 004, then the message of the day. 003 carries the creation time, so only its
// fixed prefix is compared.
TEST_F(WelcomeModeTest, RegistrationSendsWelcomeRepliesBeforeMessageOfTheDay) {
  attach(1);
  say(1, "NICK alice");
  say(1, "USER al host server :Alice A");
  const Lines lines = linesTo(1);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], ":srv 001 alice :Welcome to the Internet Relay Network alice!al@localhost");
  EXPECT_EQ(lines[1], ":srv 002 alice :Your host is srv, running version nimbrel-0.1");
  EXPECT_THAT(lines[2], ::testing::StartsWith(":srv 003 alice :This server was created "));
  EXPECT_EQ(lines[3], ":srv 004 alice srv nimbrel-0.1 o o");
  EXPECT_EQ(Lines(lines.begin() + 4, lines.end()), kMotdFor("alice"));
  EXPECT_THAT(linesTo(0), ElementsAre("ADDUSER alice"));
}

// When USER comes first it gets no reply; the 001 welcome waits for NICK to complete registration.
TEST_F(WelcomeModeTest, UserThenNickWelcomesOnNick) {
  attach(1);
  say(1, "USER al host server :Alice");
  EXPECT_THAT(linesTo(1), IsEmpty());
  say(1, "NICK alice");
  const Lines lines = linesTo(1);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(":srv 001 alice "));
}

// One PING line, with the reply expected whether or not the client has registered first.
struct PingCase {
  const char* name;
  bool registered;
  std::string line;
  Lines expected;
};

class WelcomePing : public WelcomeModeTest, public ::testing::WithParamInterface<PingCase> {};

// A PING must get its reply on the client's own entry and send nothing to the daemon.
TEST_P(WelcomePing, AnsweredWithTheToken) {
  if (GetParam().registered) {
    registerClient(1, "alice");
  } else {
    attach(1);
  }
  say(1, GetParam().line);
  EXPECT_EQ(linesTo(1), GetParam().expected);
  EXPECT_THAT(linesTo(0), IsEmpty()) << "PING is no business of the daemon";
}

// The token is the trailing part after a colon with its blanks kept, or else only the first word.
// With no token the reply is 409 with the nick, which leaves two blanks when the entry has no nick
// yet.
INSTANTIATE_TEST_SUITE_P(
    Pings, WelcomePing,
    ::testing::Values(
        PingCase{"BeforeRegistration", false, "PING tok123", {":srv PONG srv :tok123"}},
        PingCase{"AfterRegistration", true, "PING tok123", {":srv PONG srv :tok123"}},
        PingCase{
            "TrailingTokenWithBlanks", true, "PING :LAG 1700 42", {":srv PONG srv :LAG 1700 42"}},
        PingCase{"OnlyFirstWordWithoutColon", true, "PING srv extra", {":srv PONG srv :srv"}},
        PingCase{"NoToken", true, "PING", {":srv 409 alice :No origin specified"}},
        PingCase{"EmptyTrailingToken", false, "PING :", {":srv 409  :No origin specified"}},
        PingCase{"LowerCaseIsUnknown", true, "ping tok", {":srv 421 ping :Unknown command"}}),
    [](const auto& info) { return std::string(info.param.name); });

// In welcome mode a joiner gets its JOIN notice, a 353 names list in join order and 366, while
// members already in the room get only the JOIN notice.
TEST_F(WelcomeModeTest, JoinNoticesCarryTheFullPrefix) {
  registerClient(1, "alice", "al");
  registerClient(2, "bob", "bo");
  say(1, "JOIN #r");
  EXPECT_THAT(linesTo(1), ElementsAre(":alice!al@localhost JOIN #r", ":srv 353 alice = #r :alice",
                                      ":srv 366 alice #r :End of /NAMES list"));
  say(2, "JOIN #r");
  EXPECT_THAT(linesTo(1), ElementsAre(":bob!bo@localhost JOIN #r"));
  EXPECT_THAT(linesTo(2), ElementsAre(":bob!bo@localhost JOIN #r", ":srv 353 bob = #r :alice bob",
                                      ":srv 366 bob #r :End of /NAMES list"));
}

// PART is announced as a QUIT notice, and after NICK the prefix carries the new nick with the same
// user name.
TEST_F(WelcomeModeTest, NickPartAndQuitNoticesCarryTheFullPrefix) {
  registerClient(1, "alice", "al");
  registerClient(2, "bob", "bo");
  say(1, "JOIN #r");
  say(2, "JOIN #r");
  linesTo(1);
  linesTo(2);
  say(2, "NICK bobby");
  EXPECT_THAT(linesTo(1), ElementsAre(":bob!bo@localhost NICK bobby"));
  say(2, "PART");
  EXPECT_THAT(linesTo(1), ElementsAre(":bobby!bo@localhost QUIT :bobby has left the channel"));
  say(2, "JOIN #r");
  linesTo(1);
  say(2, "QUIT :bye");
  EXPECT_THAT(linesTo(1), ElementsAre(":bobby!bo@localhost QUIT :bobby has left the channel"));
}
