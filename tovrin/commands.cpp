// The control command language spoken by the node's chat server: registration of its users
// and channels, and the questions about where remote users and channels are.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lines.h"
#include "tovrin.h"

// Distinct channel names from all stored advertisements, in store order. buildChannelList rebuilds
// it before forEachChannelEntry walks it.
std::vector<chanlist> channelList;

namespace {

constexpr std::string_view kReplyOK = "OK";
constexpr std::string_view kReplyNone = "NONE";
constexpr std::size_t kNameBytes = kNameLength;  // a name entry of an advertisement
constexpr std::size_t kLinkEntryBytes = 4;       // a link entry of an advertisement
// A node's own advertisement must fit in one routing datagram.
constexpr std::size_t kMaxAdvertisement = kDatagramSize;

// A registration the daemon turns away; the chat server hears nothing, as for any command
// that cannot be carried out.
void refuseName(std::string_view command, std::string_view name, const char* reason) {
  std::fprintf(stderr, "Warning: %.*s %.*s refused: %s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(name.size()), name.data(), reason);
}

// The one place where a control line is left unhandled; the chat server hears nothing.
void ignoreLine(std::string_view line, const char* reason) {
  if (argList.verbose == 1) {
    std::fprintf(stderr, "Ignored command \"%.*s\": %s\n", static_cast<int>(line.size()),
                 line.data(), reason);
  }
}

// Size of this node's own advertisement with `extraNames` more names than it holds now.
std::size_t advertisementSize(int32_t extraNames) {
  // Counts below zero are read as zero, so a corrupt count cannot make the size wrap.
  const std::size_t names = static_cast<std::size_t>(std::max(host.numUsers, 0)) +
                            static_cast<std::size_t>(std::max(host.numChannel, 0)) +
                            static_cast<std::size_t>(extraNames);
  // The size is the header, plus 4 bytes per neighbour link, plus 12 bytes per user or channel
  // name.
  return static_cast<std::size_t>(kHeaderSize) +
         kLinkEntryBytes * static_cast<std::size_t>(std::max(neighbors, 0)) + kNameBytes * names;
}

// Why one more name cannot be registered in a list of `count` names, or nullptr.
const char* roomProblem(int32_t count) {
  if (count >= kMaxNames) return "list full";
  // Users and channels share one advertisement, so a new user can be refused because of the number
  // of channels, and the other way round.
  if (advertisementSize(1) > kMaxAdvertisement) return "advertisement would exceed 512 bytes";
  return nullptr;
}

// Names are compared only by their first 12 characters, so two nicks that differ only after that
// count as the same name.
int32_t findName(const std::array<Name, kMaxNames>& list, int32_t count, std::string_view name) {
  const Name key = toName(name);
  const int32_t n = std::clamp(count, 0, kMaxNames);
  for (int32_t i = 0; i < n; ++i) {
    if (list[i] == key) return i;
  }
  return -1;
}

// Returns 0 and leaves the list unchanged for a duplicate name or a full list; returns 1 after
// appending.
int appendName(std::array<Name, kMaxNames>& list, int32_t& count, std::string_view name) {
  if (findName(list, count, name) >= 0) return 0;
  if (count < 0 || count >= kMaxNames) return 0;
  list[count] = toName(name);
  ++count;
  return 1;
}

int eraseName(std::array<Name, kMaxNames>& list, int32_t& count, std::string_view name) {
  const int32_t at = findName(list, count, name);
  if (at < 0) return 0;
  const int32_t used = std::min(count, kMaxNames);
  // Later names move down one place to keep their order. The slot freed at the end is zeroed so it
  // never compares equal to a name.
  std::copy(list.begin() + at + 1, list.begin() + used, list.begin() + at);
  list[used - 1].fill('\0');
  count = used - 1;
  return 1;
}

std::string format(const char* fmt, auto... args) {
  std::array<char, kLineBufferSize> text{};
  // Output longer than kLineBufferSize - 1 characters is cut short by snprintf.
  std::snprintf(text.data(), text.size(), fmt, args...);
  return text.data();
}

void appendHops(std::string& line, const ChanTable& table, uint32_t entry) {
  const uint32_t n = std::min<uint32_t>(table.numHops[entry], kMaxHops);
  // Each hop adds " <node>", so hops 2 and 3 give " 2 3".
  for (uint32_t h = 0; h < n; ++h)
    line += format(" %lu", static_cast<unsigned long>(table.hops[entry][h]));
}

uint32_t chanTableSize() {
  return std::min<uint32_t>(host.chanTable.size, kChanTableSize);
}

bool isCached(const Name& channel) {
  const ChanTable& table = host.chanTable;
  for (uint32_t i = 0; i < chanTableSize(); ++i) {
    if (table.target[i] == channel) return true;
  }
  return false;
}

// The source word of NEXTHOPS reads as a signed decimal number: its leading digits after an
// optional sign; anything else reads as 0.
uint32_t readSource(std::string_view word) {
  const std::string text(word);
  // strtol returns -1 for "-1", and the cast makes it 4294967295, which matches no node.
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// --- one handler per command word; `args` holds the words after the command word ---

void registerName(WordReader& args, int32_t listNum, std::string_view command, int32_t count,
                  int (*isNew)(std::string_view), int (*add)(std::string_view)) {
  const std::string_view name = args.next();
  if (name.empty()) return ignoreLine(command, "missing name");
  // A name that is already registered gets no OK, but its advertisement is still sent.
  if (isNew(name) == 1) {
    if (const char* problem = roomProblem(count)) {
      refuseName(command, name, problem);
    } else if (add(name) == 1) {
      // OK is sent only when add reports that it changed the list.
      sendOK(listNum);
    }
  }
  // Every registration command that carries a name is advertised, whatever it changed.
  sendUpdate();
}

void handleAddUser(WordReader& args, int32_t listNum) {
  registerName(args, listNum, "ADDUSER", host.numUsers, checkNick, addUser);
}

void handleAddChan(WordReader& args, int32_t listNum) {
  registerName(args, listNum, "ADDCHAN", host.numChannel, checkChannel, addChannel);
}

void handleRemoveUser(WordReader& args, int32_t listNum) {
  const std::string_view nick = args.next();
  if (nick.empty()) return ignoreLine("REMOVEUSER", "missing nick");
  // Removing a name that is not registered gets no reply, but an update is still sent.
  if (removeUser(nick) == 1) sendOK(listNum);
  sendUpdate();
}

void handleRemoveChan(WordReader& args, int32_t listNum) {
  const std::string_view channel = args.next();
  if (channel.empty()) return ignoreLine("REMOVECHAN", "missing channel");
  if (removeChannel(channel) == 1) sendOK(listNum);
  sendUpdate();
}

// Builds every known channel in turn and calls `onEntry` for each of its entries with hops.
template <typename F>
void forEachChannelEntry(F onEntry) {
  buildChannelList();
  for (const chanlist& chan : channelList) {
    // buildChanTable appends this channel's entries to the cache, and it may first empty the cache
    // when it is full. That is why each channel is read right after its own build.
    buildChanTable(chan.chanName);
    const Name key = toName(chan.chanName);
    const ChanTable& table = host.chanTable;
    for (uint32_t i = 0; i < chanTableSize(); ++i) {
      // Entries with no hops are not reported.
      if (table.target[i] == key && table.numHops[i] != 0) onEntry(chan, i);
    }
  }
}

void handleChanTable(WordReader&, int32_t listNum) {
  // The cache is emptied before each pass, so no channel keeps entries from an earlier build. Both
  // passes then build the same entries, and the "OK n" header matches the lines that follow.
  host.chanTable.size = 0;
  unsigned count = 0;
  forEachChannelEntry([&](const chanlist&, uint32_t) { ++count; });
  host.chanTable.size = 0;
  sendData(listNum, format("OK %u", count));
  forEachChannelEntry([&](const chanlist& chan, uint32_t i) {
    std::string line =
        chan.chanName + format(" %u", static_cast<unsigned>(host.chanTable.source[i]));
    appendHops(line, host.chanTable, i);
    sendData(listNum, line);
  });
}

void handleUserTable(WordReader&, int32_t listNum) {
  const UserTable& table = host.userTable;
  const uint32_t size = std::min<uint32_t>(table.size, kMaxNames);
  // Reply: "OK n", then one line per row with nick, next hop and distance. The node a user is on
  // is not sent.
  sendData(listNum, format("OK %u", static_cast<unsigned>(size)));
  for (uint32_t i = 0; i < size; ++i) {
    std::string line(nameView(table.target[i]));
    line += format(" %lu %lu", static_cast<unsigned long>(table.nextHop[i]),
                   static_cast<unsigned long>(table.distance[i]));
    sendData(listNum, line);
  }
}

void handleNextHop(WordReader& args, int32_t listNum) {
  const std::string_view nick = args.next();
  if (nick.empty()) return ignoreLine("NEXTHOP", "missing nick");
  const UserTable& table = host.userTable;
  const uint32_t size = std::min<uint32_t>(table.size, kMaxNames);
  const Name key = toName(nick);
  for (uint32_t i = 0; i < size; ++i) {
    // Only the first match in table order answers. When a nick is on two nodes, the other entry is
    // never reported.
    if (table.target[i] == key) {
      sendData(listNum, format("OK %lu %lu", static_cast<unsigned long>(table.nextHop[i]),
                               static_cast<unsigned long>(table.distance[i])));
      return;
    }
  }
  sendData(listNum, kReplyNone);
}

void handleNextHops(WordReader& args, int32_t listNum) {
  const std::string_view sourceWord = args.next();
  if (sourceWord.empty()) return ignoreLine("NEXTHOPS", "missing source");
  const std::string_view channelWord = args.next();
  if (channelWord.empty()) return ignoreLine("NEXTHOPS", "missing channel");
  const uint32_t source = readSource(sourceWord);
  // Channels are held by their first 12 characters, like every name of the daemon.
  const Name channel = toName(channelWord);
  // The cache is used when it already has the channel. Otherwise a channel that no stored
  // advertisement lists is answered NONE without a build.
  if (!isCached(channel)) {
    if (doesChanExist(nameView(channel)) == 0) {
      sendData(listNum, kReplyNone);
      return;
    }
    buildChanTable(nameView(channel));
  }
  const ChanTable& table = host.chanTable;
  for (uint32_t i = 0; i < chanTableSize(); ++i) {
    // Each build makes one entry for this node and one for each stored node, so the first entry
    // with the asked-for source answers.
    if (table.target[i] != channel || table.source[i] != source) continue;
    // A source whose messages pass through no neighbour gets NONE.
    if (table.numHops[i] == 0) break;
    std::string line(kReplyOK);
    appendHops(line, table, i);
    sendData(listNum, line);
    return;
  }
  sendData(listNum, kReplyNone);
}

struct Command {
  std::string_view word;
  void (*handle)(WordReader& args, int32_t listNum);
};

// Command words must match exactly and are case-sensitive, so NEXTHOP never matches NEXTHOPS.
constexpr std::array<Command, 8> kCommands{{
    {"ADDUSER", handleAddUser},
    {"REMOVEUSER", handleRemoveUser},
    {"ADDCHAN", handleAddChan},
    {"REMOVECHAN", handleRemoveChan},
    {"CHANTABLE", handleChanTable},
    {"USERTABLE", handleUserTable},
    {"NEXTHOP", handleNextHop},
    {"NEXTHOPS", handleNextHops},
}};

}  // namespace

void parseCmd(std::string_view cmd, int32_t listNum) {
  if (argList.verbose == 1) {
    std::printf("Command[%i]: %.*s\n", listNum, static_cast<int>(cmd.size()), cmd.data());
  }
  WordReader words(cmd);
  const std::string_view word = words.next();
  if (word.empty()) return ignoreLine(cmd, "no command word");
  for (const Command& command : kCommands) {
    // The handler gets the reader placed after the command word.
    if (command.word == word) return command.handle(words, listNum);
  }
  ignoreLine(cmd, "unknown command word");
}

void sendOK(int32_t listNum) {
  sendData(listNum, kReplyOK);
}

int addUser(std::string_view name) {
  // Only a new name is refused when there is no room. A duplicate goes on to appendName, which
  // returns 0 for it.
  if (roomProblem(host.numUsers) != nullptr && checkNick(name) == 1) return 0;
  return appendName(host.users, host.numUsers, name);
}

int addChannel(std::string_view channel) {
  if (roomProblem(host.numChannel) != nullptr && checkChannel(channel) == 1) return 0;
  return appendName(host.channels, host.numChannel, channel);
}

int removeUser(std::string_view nick) {
  return eraseName(host.users, host.numUsers, nick);
}

int removeChannel(std::string_view channel) {
  return eraseName(host.channels, host.numChannel, channel);
}

int checkNick(std::string_view nick) {
  return findName(host.users, host.numUsers, nick) < 0 ? 1 : 0;
}

int checkChannel(std::string_view channel) {
  return findName(host.channels, host.numChannel, channel) < 0 ? 1 : 0;
}

// Each channel name is cut to 12 characters and stops at its first NUL, so names that differ only
// after that become one entry.
void buildChannelList() {
  channelList.clear();
  const int32_t stored = std::clamp(host.lsaStored, 0, kMaxNodes);
  for (int32_t i = 0; i < stored; ++i) {
    const Message& lsa = host.LSA[i];
    const uint32_t count = std::min<uint32_t>(lsa.numChannelEntries, kMaxNames);
    for (uint32_t c = 0; c < count; ++c) {
      const Name stored = toName(fieldView(lsa.channelEntries[c]));
      const std::string_view name = nameView(stored);
      if (inList(name) == 0) channelList.push_back({std::string(name)});
    }
  }
}

// Compares the full string with the stored names, which buildChannelList has already cut to 12
// characters.
int inList(std::string_view chan) {
  return std::any_of(channelList.begin(), channelList.end(),
                     [chan](const chanlist& c) { return c.chanName == chan; })
             ? 1
             : 0;
}
