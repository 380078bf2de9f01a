/*
 * Takes each line read from a connection and acts on it: lines from entry 0, the daemon link, go
 * to handleDaemonAnswer, and any other line is split into words and its first word is looked up in
 * kCommands. NICK and USER may come in either order; whichever one completes the nick, user name,
 * host and real name calls completeRegistration. That call marks the entry registered, sends the
 * welcome replies when --welcome is on, sends the message of the day, and sends ADDUSER to the
 * daemon. A handler returns false only when it has reset its own entry, and parseCmd passes that
 * back so the caller drops the rest of the read.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "quellan.h"
#include "replies.h"

namespace {

std::string_view serverName() {
  return fieldView(host.hostName);
}

void replyTo(int listNum, std::string_view pattern, std::initializer_list<std::string_view> args) {
  sendData(listNum, formatReply(pattern, args));
}

// When this server started, for reply 003.
std::string startTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[64] = {};
  if (gmtime_r(&now, &parts) == nullptr ||
      std::strftime(text, sizeof(text), "%a %b %d %Y at %H:%M:%S UTC", &parts) == 0) {
    // Used when the clock cannot be broken into UTC parts or the formatted text does not fit in 64
    // bytes.
    return "at start-up";
  }
  return text;
}

// Computed once, when the program's statics are initialised, so reply 003 shows the same moment to
// every client whenever that client registers.
const std::string startedAt = startTime();

// Clients of today count themselves connected only once reply 001 has come.
void sendWelcome(int listNum) {
  const ircClient& client = connections[listNum];
  const std::string_view nick = fieldView(client.nick);
  replyTo(listNum, reply::kWelcome,
          {serverName(), nick, nick, fieldView(client.userName), fieldView(client.hostName)});
  replyTo(listNum, reply::kYourHost, {serverName(), nick, serverName(), reply::kVersion});
  replyTo(listNum, reply::kCreated, {serverName(), nick, startedAt});
  replyTo(
      listNum, reply::kMyInfo,
      {serverName(), nick, serverName(), reply::kVersion, reply::kUserModes, reply::kChannelModes});
}

void completeRegistration(int listNum) {
  ircClient& client = connections[listNum];
  // Set before any reply is sent, so a command sent in answer to the welcome or the message of the
  // day is already accepted.
  client.registered = 1;
  if (serverOptions.welcome) sendWelcome(listNum);
  sendMotd(listNum);
  // Entry 0 is the daemon link; ADDUSER asks the daemon to advertise the new nick.
  sendData(0, formatReply(control::kAddUser, {fieldView(client.nick)}));
}

void announceNickChange(int listNum, std::string_view oldNick) {
  const ircClient& client = connections[listNum];
  const int room = checkChannel(fieldView(client.channel));
  // checkChannel returns -1 when the client is in no room; the daemon is still told below.
  if (room != -1) {
    // Renames the member entry before the broadcast, and client.nick already holds the new nick,
    // so findUser reaches the renamer too and it gets its own notice.
    nickChannel(room, oldNick, fieldView(client.nick));
    const std::string line = formatReply(
        reply::kNickChange,
        {oldNick, fieldView(client.userName), fieldView(client.hostName), fieldView(client.nick)});
    for (int m = 0; m < rooms[room].numUsers; ++m) {
      const int member = findUser(fieldView(rooms[room].users[m]));
      if (member != -1) sendData(member, line);
    }
  }
  // The old nick is withdrawn before the new one is added, so the daemon never holds both for one
  // client.
  sendData(0, formatReply(control::kRemoveUser, {oldNick}));
  sendData(0, formatReply(control::kAddUser, {fieldView(client.nick)}));
}

bool handleNick(WordReader& words, int listNum) {
  ircClient& client = connections[listNum];
  const std::string_view given = words.next();
  if (given.empty()) {
    replyTo(listNum, reply::kNoNickGiven, {serverName()});
    return true;
  }
  // A longer nick is cut, not refused: "abcdefghijk" is checked and stored as "abcdefghi".
  const std::string_view candidate = given.substr(0, kNickLength);
  if (checkNickFormat(candidate) == 0) {
    replyTo(listNum, reply::kErroneusNick, {serverName(), candidate});
    return true;
  }
  if (checkNick(candidate) == 0) {
    replyTo(listNum, reply::kNickInUse, {serverName(), candidate});
    return true;
  }
  // A copy, because setField below overwrites client.nick and a view of it would then show the new
  // nick.
  const std::array<char, 10> oldNick = client.nick;
  setField(client.nick, candidate);
  // Before registration a nick only completes it once USER has filled the host, user and real
  // names; a later NICK is a rename.
  if (client.registered == 0) {
    if (!fieldView(client.hostName).empty() && !fieldView(client.userName).empty() &&
        !fieldView(client.realName).empty()) {
      completeRegistration(listNum);
    }
    return true;
  }
  announceNickChange(listNum, fieldView(oldNick));
  return true;
}

// The client's host by reverse look-up of its address; an address without a name stands for
// itself, so that the client's prefix is never empty.
void lookUpClientHost(ircClient& client) {
  const std::string_view address = fieldView(client.ipAddr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  char name[NI_MAXHOST] = {};
  // With NI_NAMEREQD, getnameinfo fails when the address has no name, and the address itself is
  // then used as the host.
  if (inet_pton(AF_INET, client.ipAddr.data(), &peer.sin_addr) == 1 &&
      getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), name, sizeof(name),
                  nullptr, 0, NI_NAMEREQD) == 0) {
    setField(client.hostName, name);
  } else {
    setField(client.hostName, address);
  }
}

// Parameter 4 without its colon, then every further word, each followed by one blank, for as
// long as the field has room.
void buildRealName(ircClient& client, std::string_view first, WordReader& words) {
  std::string realName;
  const std::size_t room = client.realName.size() - 1;
  // With ":John Smith" the loop appends "John " and then "Smith ", and stops once no input
  // remains, so the stored real name ends in a blank.
  for (std::string_view word = first.substr(1); realName.size() < room; word = words.next()) {
    realName.append(word);
    realName.push_back(' ');
    if (words.rest().empty()) break;
  }
  setField(client.realName, realName);
}

void printRegisteredUser(const ircClient& client) {
  printf("\nUser Registered As: \n");
  printf("\tuserName: %s", client.userName.data());
  printf("\n\thostName: %s", client.hostName.data());
  printf("\n\tserverName: %s", client.serverName.data());
  printf("\n\trealName: %s\n\n", client.realName.data());
}

bool handleUser(WordReader& words, int listNum) {
  ircClient& client = connections[listNum];
  if (client.registered == 1) {
    replyTo(listNum, reply::kAlreadyRegistered, {serverName()});
    return true;
  }
  // Runs on every USER attempt, even one that is refused below for missing parameters.
  lookUpClientHost(client);
  const std::string_view userName = words.next();
  if (userName.empty()) {
    replyTo(listNum, reply::kNeedMoreParams, {serverName()});
    return true;
  }
  setField(client.userName, userName);
  // The client's own second and third parameters are read and discarded; the server name stored is
  // this server's own.
  if (words.next().empty()) {
    replyTo(listNum, reply::kNeedMoreParams, {serverName()});
    return true;
  }
  if (words.next().empty()) {
    replyTo(listNum, reply::kNeedMoreParams, {serverName()});
    return true;
  }
  setField(client.serverName, serverName());
  const std::string_view realFirst = words.next();
  if (realFirst.empty() || realFirst.front() != ':') {
    replyTo(listNum, reply::kNeedMoreParams, {serverName()});
    return true;
  }
  buildRealName(client, realFirst, words);
  if (argList.verbose == 1) printRegisteredUser(client);
  // Registration completes here only when NICK came first; otherwise handleNick completes it.
  if (!fieldView(client.nick).empty()) completeRegistration(listNum);
  return true;
}

bool handleQuit(WordReader& /*words*/, int listNum) {
  // The reset says REMOVEUSER before the emptied room's REMOVECHAN, and the leaver still gets
  // its own notice from the room, since its socket is closed only after that.
  resetConnection(listNum);
  // The entry has been reset, so no further line of this read may be handled for it.
  return false;
}

// The token is the first parameter, or everything after a colon; clients send either form.
std::string_view pingToken(WordReader& words) {
  const std::string_view rest = words.rest();
  // "PING :abc def" gives "abc def", while "PING abc" gives "abc".
  if (!rest.empty() && rest.front() == ':') return rest.substr(1);
  return words.next();
}

bool handlePing(WordReader& words, int listNum) {
  const std::string_view token = pingToken(words);
  // An empty token gets reply 409 and no PONG.
  if (token.empty()) {
    replyTo(listNum, reply::kNoOrigin, {serverName(), fieldView(connections[listNum].nick)});
    return true;
  }
  replyTo(listNum, reply::kPong, {serverName(), serverName(), token});
  return true;
}

// These wrappers give the void handlers the table's signature; since none of them resets its
// entry, each returns true.
bool handleJoinCommand(WordReader& words, int listNum) {
  handleJoin(words, listNum);
  return true;
}
bool handlePartCommand(WordReader& /*words*/, int listNum) {
  handlePart(listNum);
  return true;
}
bool handleListCommand(WordReader& /*words*/, int listNum) {
  handleList(listNum);
  return true;
}
bool handleWhoCommand(WordReader& words, int listNum) {
  handleWho(words, listNum);
  return true;
}
bool handlePrivmsgCommand(WordReader& words, int listNum) {
  handlePrivmsg(words, listNum);
  return true;
}
bool handleForwardCommand(WordReader& words, int listNum) {
  handleForward(words, listNum);
  return true;
}

struct Command {
  std::string_view name;
  bool (*handler)(WordReader& words, int listNum);  // false when it reset its own entry
  bool needsRegistration;
  bool welcomeOnly;  // by default an unknown command, answered 421
};

// FORWARD needs no registration because it arrives on other chat servers' connections, which never
// send NICK or USER.
constexpr std::array<Command, 10> kCommands{{
    {"NICK", handleNick, false, false},
    {"PRIVMSG", handlePrivmsgCommand, true, false},
    {"USER", handleUser, false, false},
    {"JOIN", handleJoinCommand, true, false},
    {"WHO", handleWhoCommand, false, false},
    {"LIST", handleListCommand, false, false},
    {"PART", handlePartCommand, true, false},
    {"QUIT", handleQuit, true, false},
    {"FORWARD", handleForwardCommand, false, false},
    {"PING", handlePing, false, true},
}};

const Command* findCommand(std::string_view word) {
  // Matching is exact and case-sensitive, and PING is found only with --welcome; any command that
  // is not found gets reply 421.
  for (const Command& command : kCommands) {
    if (command.name == word && (!command.welcomeOnly || serverOptions.welcome)) return &command;
  }
  return nullptr;
}

}  // namespace

bool parseCmd(std::string_view cmd, int listNum) {
  // An entry outside the table is ignored; true keeps the caller reading.
  if (listNum < 0 || listNum >= connectionCount()) return true;
  if (argList.verbose == 1) {
    printf("Command[%i]: %.*s\n", listNum, static_cast<int>(cmd.size()), cmd.data());
  }
  if (listNum == 0) {
    // The daemon's lines are answers to requests, never commands, so they skip the command table.
    handleDaemonAnswer(cmd);
    return true;
  }
  WordReader words(cmd);
  const std::string_view word = words.next();
  if (word.empty()) return true;
  const Command* command = findCommand(word);
  if (command == nullptr) {
    replyTo(listNum, reply::kUnknownCommand, {serverName(), word});
    return true;
  }
  // An unregistered client gets reply 451 for a command that needs registration, and its entry
  // stays open.
  if (command->needsRegistration && connections[listNum].registered == 0) {
    replyTo(listNum, reply::kNotRegistered, {serverName()});
    return true;
  }
  return command->handler(words, listNum);
}
