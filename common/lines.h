// Text lines on TCP connections, as both programs speak them: blank-separated words, input cut
// into lines at line feeds, and every line sent as its text and CR LF in at most 511 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

constexpr std::size_t kLineBufferSize = 512;  // every line is formatted into this many bytes
constexpr std::size_t kMaxLineText = 509;     // text that fits with CR LF and a NUL
constexpr std::size_t kMaxHeldText = 510;     // longest unfinished line kept between reads
constexpr std::size_t kMaxCommandText = 511;  // longest command handed to a handler

using LineBuffer = std::array<char, kLineBufferSize>;

// Words separated by blanks (space only; a tab is an ordinary character). Leading blanks are
// skipped and a run of blanks is one separator.
class WordReader {
 public:
  explicit WordReader(std::string_view text) : rest_(text) {}
  // The next word, or an empty view when none is left.
  std::string_view next();
  // What follows the words read so far, with its leading blanks skipped.
  std::string_view rest();

 private:
  std::string_view rest_;
};

// Handler of one complete line; returns false to drop the rest of the read (the connection
// was reset by the command).
using LineHandler = std::function<bool(std::string_view line)>;

// Cuts the held unfinished line followed by the new text (up to its first NUL byte), as a whole,
// into lines at line feeds. Empty lines are skipped; a complete line is cut to 511 characters and,
// if it holds a carriage return anywhere, loses its last character. The unfinished rest is held in
// `held` (NUL-terminated) if it is at most 510 characters long, and dropped otherwise.
void cutLines(LineBuffer& held, std::string_view newText, const LineHandler& onLine);

// Formats `text` and CR LF into at most 511 bytes: a text longer than 509 characters is cut.
// Returns the number of bytes to send.
std::size_t formatLine(std::string_view text, LineBuffer& out);

// Sends one line on a connected socket in one call; never raises SIGPIPE. True if the send
// did not fail.
bool sendLine(int fd, std::string_view text);

// The characters of a fixed, NUL-padded field up to the first NUL or its end.
template <std::size_t N>
std::string_view fieldView(const std::array<char, N>& field) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return {field.data(), n};
}

// Clears a fixed field and stores at most its first N (or N-1 when `terminated`) characters.
template <std::size_t N>
void setField(std::array<char, N>& field, std::string_view text, bool terminated = true) {
  field.fill('\0');
  const std::size_t room = terminated ? N - 1 : N;
  text.copy(field.data(), text.size() < room ? text.size() : room);
}
