#include "lines.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kBlank = ' ';

// The held text and the new text read as one run of characters, without copying them together.
class JoinedText {
 public:
  JoinedText(std::string_view held, std::string_view fresh) : held_(held), fresh_(fresh) {}
  std::size_t size() const { return held_.size() + fresh_.size(); }
  char at(std::size_t i) const { return i < held_.size() ? held_[i] : fresh_[i - held_.size()]; }
  // Copies at most `room` characters from `begin` up to `end` into `out`; returns the count.
  std::size_t copy(std::size_t begin, std::size_t end, char* out, std::size_t room) const {
    std::size_t n = 0;
    for (std::size_t i = begin; i < end && n < room; ++i) out[n++] = at(i);
    return n;
  }

 private:
  std::string_view held_;
  std::string_view fresh_;
};

std::string_view upToNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A complete line as a command: its first 511 characters; a carriage return anywhere in them
// costs the last character, which is how CR LF loses its CR.
bool handOnLine(const JoinedText& text, std::size_t begin, std::size_t end,
                const LineHandler& onLine) {
  LineBuffer command{};
  std::size_t n = text.copy(begin, end, command.data(), kMaxCommandText);
  if (std::memchr(command.data(), '\r', n) != nullptr) --n;
  if (n == 0) return true;
  return onLine(std::string_view(command.data(), n));
}

void holdUnfinished(LineBuffer& held, const JoinedText& text, std::size_t begin) {
  LineBuffer kept{};
  const std::size_t length = text.size() - begin;
  // An unfinished line that cannot be completed within one command is thrown away whole.
  if (length <= kMaxHeldText) text.copy(begin, text.size(), kept.data(), kMaxHeldText);
  held = kept;
}

}  // namespace

std::string_view WordReader::next() {
  const std::size_t begin = rest_.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) {
    rest_ = {};
    return {};
  }
  rest_.remove_prefix(begin);
  const std::size_t end = rest_.find(kBlank);
  const std::string_view word = rest_.substr(0, end);
  rest_.remove_prefix(word.size());
  return word;
}

std::string_view WordReader::rest() {
  const std::size_t begin = rest_.find_first_not_of(kBlank);
  rest_.remove_prefix(begin == std::string_view::npos ? rest_.size() : begin);
  return rest_;
}

void cutLines(LineBuffer& held, std::string_view newText, const LineHandler& onLine) {
  // The handler may reset the connection that owns `held`; the text being cut must not change
  // under it.
  const LineBuffer heldCopy = held;
  const JoinedText text(fieldView(heldCopy), upToNul(newText));
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.at(i) != '\n') continue;
    if (i > begin && !handOnLine(text, begin, i, onLine)) {
      held.fill('\0');
      return;
    }
    begin = i + 1;
  }
  holdUnfinished(held, text, begin);
}

std::size_t formatLine(std::string_view text, LineBuffer& out) {
  out.fill('\0');
  const std::string_view shown = upToNul(text).substr(0, kMaxLineText);
  shown.copy(out.data(), shown.size());
  out[shown.size()] = '\r';
  out[shown.size() + 1] = '\n';
  return shown.size() + 2;
}

bool sendLine(int fd, std::string_view text) {
  LineBuffer line;
  const std::size_t length = formatLine(text, line);
  ssize_t sent;
  // A peer that has gone must cost the line, never the process.
  do {
    sent = ::send(fd, line.data(), length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0;
}
