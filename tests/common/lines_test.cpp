/*
 * Tests the line layer of the servers. cutLines splits each read of a connection into lines and
 * keeps an unfinished tail in a LineBuffer between reads. WordReader splits a line on spaces, and
 * formatLine and sendLine cut outgoing text and end it in CR LF. The framing table gives each case
 * a fresh buffer and feeds its reads in order. It then compares every handled line, tagged with
 * the number of its read, and the text left held after the last read.
 */
#include "lines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Reads of one connection in order; every handled line is recorded as "<read>|<line>", the
// read counted from 1. `stopAt` names a line on which the handler reports a reset.
struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  // Text expected to remain in the buffer after the last read.
  std::string held;
  // When unset, the handler never asks to stop.
  std::optional<std::string> stopAt = std::nullopt;
};

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// A full 512-byte read: complete commands, then an unfinished one that the next read ends.
std::string fullReadEndingInsideACommand() {
  // Adds 8-byte commands while 10 bytes stay free: 62 of them fill 496 bytes, "NEXTHOP bo" brings
  // the read to 506, and six more 'o' pad it to exactly 512. The last 16 bytes are therefore an
  // unfinished line that must be held and joined to the next read.
  std::string read;
  while (read.size() + 8 <= 512 - 10) read += "CMD one\n";
  read += "NEXTHOP bo";
  read += repeat('o', 512 - read.size());
  return read;
}

// The cases show that a line ends at LF and a CR LF ending is removed, that empty lines call
// nothing, and that a NUL ends what is taken from a read. An unfinished tail of up to 510
// characters is held, while a longer one is dropped. A finished line longer than 511 is cut to
// 511. Once the handler returns false, the rest of the read, tail included, is discarded.
const std::vector<FramingCase> kFramingCases = {
    {"one command with CR LF", {"ADDUSER alice\r\n"}, {"1|ADDUSER alice"}, ""},
    {"two commands in one read, both without CR",
     {"ADDUSER alice\r\nADDCHAN #c\r\n"},
     {"1|ADDUSER alice", "1|ADDCHAN #c"},
     ""},
    {"a command split across two reads", {"ADDU", "SER alice\r\n"}, {"2|ADDUSER alice"}, ""},
    {"a complete command and the start of the next",
     {"NEXTHOP alice\r\nNEXT", "HOP bob\r\n"},
     {"1|NEXTHOP alice", "2|NEXTHOP bob"},
     ""},
    {"a read that ends inside a line holds it", {"NICK al"}, {}, "NICK al"},
    {"line feeds alone call nothing", {"\n\n\n"}, {}, ""},
    {"CR LF alone calls nothing", {"\r\n"}, {}, ""},
    {"runs of line feeds and leading ones", {"\n\nA\n\n\nB\n"}, {"1|A", "1|B"}, ""},
    {"a line of blanks is handed on as it is", {"   \r\n"}, {"1|   "}, ""},
    {"a line of blanks without CR", {"   \n"}, {"1|   "}, ""},
    {"a CR anywhere costs the last character", {"AB\rCD\n"}, {"1|AB\rC"}, ""},
    {"a NUL byte ends the text of a read",
     {"ADDUSER a\n\0GARBAGE\n"s, "AB\0CD"s, "E\n"},
     {"1|ADDUSER a", "3|ABE"},
     ""},
    {"an unfinished line of 510 characters is held whole",
     {repeat('x', 510), "\n"},
     {"2|" + repeat('x', 510)},
     ""},
    {"an unfinished line of 511 characters is dropped; what follows is a line",
     {repeat('x', 511), "y\n"},
     {"2|y"},
     ""},
    {"a full read without a line feed is dropped", {repeat('x', 512), "z\r\n"}, {"2|z"}, ""},
    {"an unfinished line that grows past 510 across reads is dropped",
     {repeat('x', 400), repeat('x', 200), "ok\n"},
     {"3|ok"},
     ""},
    {"held text and the new read are cut as a whole; a long line is cut to 511",
     {repeat('a', 300), repeat('a', 300) + "\nok\n"},
     {"2|" + repeat('a', 511), "2|ok"},
     ""},
    {"a full 512-byte read ending inside a command loses no byte",
     {fullReadEndingInsideACommand(), "b\r\n"},
     {},
     ""},
    {"a handler that resets its connection drops the rest of the read",
     {"QUIT\r\nNICK x\r\npartial"},
     {"1|QUIT"},
     "",
     "QUIT"},
    {"lines before the reset are handled", {"A\nB\nC\n"}, {"1|A", "1|B"}, "", "B"},
};

// The generated case lists no lines in the table; its expectation is built here by splitting the
// same read at each LF and joining the held tail with the second read's "b". The name must match
// the table entry exactly, or that case would expect no lines at all.
std::vector<std::string> expectedFor(const FramingCase& c) {
  if (c.name != std::string("a full 512-byte read ending inside a command loses no byte")) {
    return c.lines;
  }
  std::vector<std::string> lines;
  const std::string first = fullReadEndingInsideACommand();
  std::size_t at = 0;
  for (std::size_t end; (end = first.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back("1|" + first.substr(at, end - at));
  }
  lines.push_back("2|" + first.substr(at) + "b");
  return lines;
}

TEST(CutLines, FramingTable) {
  for (const FramingCase& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    LineBuffer held{};
    std::vector<std::string> got;
    int read = 0;
    // Captures read by reference, so each line is tagged with the number of the read that
    // completed it; returning false at stopAt asks cutLines to stop.
    const LineHandler record = [&](std::string_view line) {
      got.push_back(std::to_string(read) + "|" + std::string(line));
      return !(c.stopAt && line == *c.stopAt);
    };
    for (const std::string& text : c.reads) {
      ++read;
      cutLines(held, text, record);
    }
    EXPECT_EQ(got, expectedFor(c));
    EXPECT_EQ(std::string(fieldView(held)), c.held);
  }
}

// A held tail of 510 characters must keep a NUL after it. Once a later read completes the line,
// the buffer must hold only the new tail, with every byte after it zeroed instead of left over
// from the old text.
TEST(CutLines, HeldLineStaysTerminatedAndBufferCleared) {
  LineBuffer held{};
  cutLines(held, repeat('x', 510), [](std::string_view) { return true; });
  EXPECT_EQ(held[510], '\0');
  cutLines(held, "\nab", [](std::string_view) { return true; });
  EXPECT_EQ(std::string(fieldView(held)), "ab");
  for (std::size_t i = 2; i < held.size(); ++i) ASSERT_EQ(held[i], '\0') << "at " << i;
}

struct WordCase {
  const char* text;
  std::vector<std::string> words;
  std::string restAfterFirst;
};

// Words are split on spaces only, so a tab stays inside a word. rest() skips the spaces after the
// last word read but keeps trailing ones, and it is empty once the reader is exhausted.
TEST(WordReader, WordsAndRest) {
  const std::vector<WordCase> cases = {
      {"NICK alice", {"NICK", "alice"}, "alice"},
      {"  PRIVMSG   bob  :hi  there ", {"PRIVMSG", "bob", ":hi", "there"}, "bob  :hi  there "},
      {"a\tb c", {"a\tb", "c"}, "c"},
      {"", {}, ""},
      {"     ", {}, ""},
      {"ONE", {"ONE"}, ""},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.text);
    WordReader all(c.text);
    std::vector<std::string> words;
    for (std::string_view w = all.next(); !w.empty(); w = all.next()) words.emplace_back(w);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(all.rest(), "");
    EXPECT_EQ(all.next(), "") << "an exhausted reader stays empty";
    WordReader first(c.text);
    first.next();
    EXPECT_EQ(first.rest(), c.restAfterFirst);
  }
}

// formatLine keeps at most 509 characters and stops at a NUL. It then adds CR LF and zeroes the
// rest of the buffer, returning the count of bytes written.
TEST(FormatLine, CutsAt509AndEndsInCrLf) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", "\r\n"},
      {"OK 2 1", "OK 2 1\r\n"},
      {repeat('x', 509), repeat('x', 509) + "\r\n"},
      {repeat('x', 510), repeat('x', 509) + "\r\n"},
      {repeat('y', 2000), repeat('y', 509) + "\r\n"},
      {"ab\0cd"s, "ab\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    LineBuffer out;
    // Prefilled with '#' so that any byte formatLine fails to zero would show.
    out.fill('#');
    const std::size_t n = formatLine(c.text, out);
    ASSERT_LE(n, kMaxCommandText);
    EXPECT_EQ(std::string(out.data(), n), c.bytes);
    for (std::size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], '\0') << "at " << i;
  }
}

// The 700-character text arrives as 509 characters and CR LF, so the reader waits for 6 + 511
// bytes across as many reads as it takes.
TEST(SendLine, SendsOneFormattedLine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(sendLine(pair[0], "NONE"));
  EXPECT_TRUE(sendLine(pair[0], repeat('z', 700)));
  char got[1024];
  std::string all;
  while (all.size() < 6 + 511) {
    const ssize_t n = ::read(pair[1], got, sizeof got);
    ASSERT_GT(n, 0);
    all.append(got, n);
  }
  EXPECT_EQ(all, "NONE\r\n" + repeat('z', 509) + "\r\n");
  ::close(pair[0]);
  ::close(pair[1]);
}

// With the default action of SIGPIPE in place, a send to a peer that has gone must fail
// quietly rather than end the process.
TEST(SendLine, ClosedPeerFailsWithoutSigpipe) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child restores the default action and ends with _exit, so the test process keeps its
  // own setting and no test state is torn down twice. The child exits 0 only if both sends report
  // failure.
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(2);
    ::close(pair[1]);
    const bool first = sendLine(pair[0], "OK");
    const bool second = sendLine(pair[0], "OK");
    ::_exit(first || second ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a send to a closed peer must report failure";
}

TEST(FixedFields, ViewAndSet) {
  std::array<char, 12> name{};
  // With false all 12 bytes take text and no terminator is kept; the default keeps the last byte
  // for NUL, so at most 11 characters fit.
  setField(name, "twelve_chars", false);
  EXPECT_EQ(fieldView(name), "twelve_chars");
  setField(name, "thirteen_char", false);
  EXPECT_EQ(fieldView(name), "thirteen_cha");
  setField(name, "thirteen_char");
  EXPECT_EQ(fieldView(name), "thirteen_ch");
  setField(name, "bob");
  EXPECT_EQ(fieldView(name), "bob");
  EXPECT_EQ(name[11], '\0');
}

}  // namespace
