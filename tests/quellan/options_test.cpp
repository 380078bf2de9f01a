/*
 * Checks that takeServerOptions takes the server's own long options (--welcome, --max-clients N
 * and --max-clients=N) out of argv, leaves every other word in order for the configuration
 * library, and refuses a bad count with an error that names --max-clients. It also checks that
 * useCapacity sizes the connection and room tables from the client count, and that the last client
 * entry and a room holding every client still work. serverOptions is global state, so both
 * fixtures reset it or start from the fixture's defaults.
 */
#include <gmock/gmock.h>

#include <sys/resource.h>

#include "chat_fixture.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// One command line and its outcome; for a refused case the test returns early, so left, welcome
// and maxClients are never compared.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  bool accepted;
  std::vector<std::string> left;  // what the configuration library then reads
  bool welcome;
  int maxClients;
};

class LongOptions : public ::testing::TestWithParam<OptionCase> {
 protected:
  // Reset in both SetUp and TearDown so a parsed welcome flag or count cannot carry into the next
  // case.
  void SetUp() override { serverOptions = ServerOptions{}; }
  void TearDown() override { serverOptions = ServerOptions{}; }
};

TEST_P(LongOptions, AreTakenOutAndTheRestKeepsItsOrder) {
  // The strings in words own the characters that argv points at, so words must outlive argv;
  // takeServerOptions may rewrite both argc and the pointer array.
  std::vector<std::string> words{"quellan"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // A real argv ends in a null pointer; the check at 127 expects it to sit at the new argc once
  // options are removed.
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  std::string error;
  ASSERT_EQ(takeServerOptions(argc, argv.data(), error), GetParam().accepted) << error;
  if (!GetParam().accepted) {
    EXPECT_THAT(error, HasSubstr("--max-clients"));
    return;
  }
  EXPECT_THAT(error, IsEmpty());
  std::vector<std::string> left;
  // Starts at 1 to skip the program name. For BothAmongTheOthers argc goes from 8 to 5 once
  // --max-clients, 200 and --welcome are removed, leaving 2, 2.conf, -v, 1.
  for (int i = 1; i < argc; ++i) left.emplace_back(argv[static_cast<std::size_t>(i)]);
  EXPECT_THAT(left, ElementsAreArray(GetParam().left));
  EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr) << "the vector stays terminated";
  EXPECT_EQ(serverOptions.welcome, GetParam().welcome);
  EXPECT_EQ(serverOptions.maxClients, GetParam().maxClients);
}

// The count cases mark its bounds: 10000 is accepted, while 10001, 0, -5, a missing value, a
// non-number and 12x are all refused, leaving the default of 4.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, LongOptions,
    ::testing::Values(
        OptionCase{
            "NoneGiven", {"1", "1.conf", "-v", "1"}, true, {"1", "1.conf", "-v", "1"}, false, 4},
        OptionCase{"WelcomeFirst", {"--welcome", "1", "1.conf"}, true, {"1", "1.conf"}, true, 4},
        OptionCase{"BothAmongTheOthers",
                   {"2", "--max-clients", "200", "2.conf", "-v", "1", "--welcome"},
                   true,
                   {"2", "2.conf", "-v", "1"},
                   true,
                   200},
        OptionCase{"WithEqualsSign",
                   {"1", "1.conf", "--max-clients=1000"},
                   true,
                   {"1", "1.conf"},
                   false,
                   1000},
        OptionCase{"LargestCount",
                   {"1", "1.conf", "--max-clients", "10000"},
                   true,
                   {"1", "1.conf"},
                   false,
                   10000},
        OptionCase{"CountMissing", {"1", "1.conf", "--max-clients"}, false, {}, false, 4},
        OptionCase{"CountZero", {"1", "1.conf", "--max-clients", "0"}, false, {}, false, 4},
        OptionCase{"CountTooLarge", {"1", "1.conf", "--max-clients=10001"}, false, {}, false, 4},
        OptionCase{
            "CountNotANumber", {"1", "1.conf", "--max-clients", "lots"}, false, {}, false, 4},
        OptionCase{
            "CountWithTrailingText", {"--max-clients", "12x", "1", "1.conf"}, false, {}, false, 4},
        OptionCase{"NegativeCount", {"--max-clients", "-5", "1", "1.conf"}, false, {}, false, 4},
        // Only the exact words are this server's: anything else is the configuration library's
        // to accept or refuse, as before.
        OptionCase{"LookalikesStay",
                   {"1", "1.conf", "--welcomed", "--max-clientsX"},
                   true,
                   {"1", "1.conf", "--welcomed", "--max-clientsX"},
                   false,
                   4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

class CapacityTest : public ChatFixture {};

// The default 5 connection entries are the daemon link on entry 0 plus four clients. The
// descriptor limit is checked only when the hard limit could reach 1016, so hosts with a lower
// hard cap do not fail.
TEST_F(CapacityTest, TablesFollowTheNumberOfClients) {
  EXPECT_EQ(connectionCount(), 5) << "by default: the daemon link and four clients";
  EXPECT_EQ(roomSlotCount(), 5);
  EXPECT_EQ(roomMemberSlots(), 10);
  useCapacity(1000);
  EXPECT_EQ(connectionCount(), 1001);
  EXPECT_EQ(roomSlotCount(), 1001);
  EXPECT_EQ(roomMemberSlots(), 1000);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 1016) {
    EXPECT_GE(limit.rlim_cur, 1016u) << "descriptors for every client and the server's own";
  }
}

// Entry 40 is the last client entry at this capacity; every reply is drained first so only the
// PRIVMSG is compared, and the room in slot 1 must hold all 40 members.
TEST_F(CapacityTest, LastEntryServesAndTheRoomHoldsEveryClient) {
  constexpr int kClients = 40;
  useCapacity(kClients);
  for (int i = 1; i <= kClients; ++i) registerClient(i, "n" + std::to_string(i));
  for (int i = 1; i <= kClients; ++i) say(i, "JOIN #all");
  EXPECT_EQ(rooms[1].numUsers, kClients);
  for (int i = 1; i <= kClients; ++i) linesTo(i);
  linesTo(0);

  say(kClients, "PRIVMSG #all :from the last entry");
  for (int i = 1; i < kClients; ++i) {
    EXPECT_THAT(linesTo(i), ElementsAreArray({":n40 PRIVMSG #all :from the last entry"})) << i;
  }
  EXPECT_THAT(linesTo(kClients), IsEmpty()) << "the sender does not hear itself";
}

// Rooms are numbered from slot 1, so the thirtieth room is in rooms[30].
TEST_F(CapacityTest, EveryClientCanHaveARoomOfItsOwn) {
  constexpr int kClients = 30;
  useCapacity(kClients);
  for (int i = 1; i <= kClients; ++i) {
    registerClient(i, "n" + std::to_string(i));
    say(i, "JOIN #r" + std::to_string(i));
  }
  EXPECT_EQ(host.numRooms, kClients);
  EXPECT_EQ(fieldView(rooms[kClients].name), "#r30");
}
