#include <string>
#include <vector>

#include "quellan.h"
#include "replies.h"

namespace {

std::string_view serverName() {
  return fieldView(host.hostName);
}

bool isChannelName(std::string_view name) {
  return !name.empty() && (name.front() == '#' || name.front() == '&');
}

// The 353 lines for a room: one line holds the whole list as long as it fits (always, with the
// four clients of the smallest server); a larger room's list is cut between nicks over several
// lines, since a line cut at its length limit would lose names and maim the last.
std::vector<std::string> namesReplies(std::string_view nick, const chatRoom& room) {
  const std::string_view name = fieldView(room.name);
  const std::size_t listRoom =
      kMaxLineText - formatReply(reply::kNames, {serverName(), nick, name, ""}).size();
  std::vector<std::string> lines;
  std::string list;
  for (int m = 0; m < room.numUsers; ++m) {
    const std::string_view member = fieldView(room.users[m]);
    if (!list.empty() && list.size() + 1 + member.size() > listRoom) {
      lines.push_back(formatReply(reply::kNames, {serverName(), nick, name, list}));
      list.clear();
    }
    if (!list.empty()) list.push_back(' ');
    list.append(member);
  }
  lines.push_back(formatReply(reply::kNames, {serverName(), nick, name, list}));
  return lines;
}

// IRC clients of today take a JOIN without nick!user@host for a malformed line, so the welcome
// mode gives the full prefix; by default the notice is the plain one.
std::string joinNotice(const ircClient& client, std::string_view name) {
  if (serverOptions.welcome) {
    return formatReply(reply::kJoinWithPrefix, {fieldView(client.nick), fieldView(client.userName),
                                                fieldView(client.hostName), name});
  }
  return formatReply(reply::kJoin, {fieldView(client.nick), name});
}

void createRoom(int listNum, std::string_view name) {
  ircClient& client = connections[listNum];
  // Every room has a member and a client is in one room at most, so there are never more rooms
  // than client entries; the check keeps the table safe should that ever change.
  if (host.numRooms + 1 >= roomSlotCount()) return;
  const int slot = ++host.numRooms;
  chatRoom& room = rooms[slot];
  room = chatRoom{};
  setField(room.name, name);
  addRoomMember(room, fieldView(client.nick));
  setField(client.channel, name);

  const std::string_view nick = fieldView(client.nick);
  sendData(listNum, joinNotice(client, name));
  sendData(listNum, formatReply(reply::kNames, {serverName(), nick, name, nick}));
  sendData(listNum, formatReply(reply::kEndOfNames, {serverName(), nick, name}));
  sendData(0, formatReply(control::kAddChan, {name}));
}

void enterRoom(int listNum, int slot) {
  ircClient& client = connections[listNum];
  chatRoom& room = rooms[slot];
  const std::string_view nick = fieldView(client.nick);
  const std::string_view name = fieldView(room.name);
  if (!addRoomMember(room, nick)) return;
  setField(client.channel, name);

  const std::string joinLine = joinNotice(client, name);
  for (int m = 0; m < room.numUsers; ++m) {
    const int member = findUser(fieldView(room.users[m]));
    if (member != -1) sendData(member, joinLine);
  }
  for (const std::string& line : namesReplies(nick, room)) sendData(listNum, line);
  sendData(listNum, formatReply(reply::kEndOfNames, {serverName(), nick, name}));
}

}  // namespace

void handleJoin(WordReader& words, int listNum) {
  ircClient& client = connections[listNum];
  const std::string_view name = words.next().substr(0, kRoomNameLength);
  if (!isChannelName(name)) {
    sendData(listNum, formatReply(reply::kBadChannelName, {serverName()}));
    return;
  }
  if (checkChannel(name) != -1 && fieldView(client.channel) == name) return;
  if (!fieldView(client.channel).empty()) removeFromChan(fieldView(client.nick));

  const int slot = checkChannel(name);
  if (slot == -1) {
    createRoom(listNum, name);
  } else {
    enterRoom(listNum, slot);
  }
}

void handlePart(int listNum) {
  removeFromChan(fieldView(connections[listNum].nick));
}

void handleList(int listNum) {
  const std::string_view nick = fieldView(connections[listNum].nick);
  sendData(listNum, formatReply(reply::kListStart, {serverName(), nick}));
  for (int r = host.numRooms; r >= 1; --r) {
    const std::string count = std::to_string(rooms[r].numUsers);
    sendData(listNum,
             formatReply(reply::kListItem, {serverName(), nick, fieldView(rooms[r].name), count}));
  }
  sendData(listNum, formatReply(reply::kListEnd, {serverName(), nick}));
}

void handleWho(WordReader& words, int listNum) {
  const std::string_view name = words.next();
  const int slot = name.empty() ? -1 : checkChannel(name);
  if (slot == -1) {
    sendData(listNum, formatReply(reply::kNoSuchChannel, {serverName()}));
    return;
  }
  const std::string_view nick = fieldView(connections[listNum].nick);
  const chatRoom& room = rooms[slot];
  for (int m = 0; m < room.numUsers; ++m) {
    const int member = findUser(fieldView(room.users[m]));
    if (member == -1) continue;
    const ircClient& who = connections[member];
    sendData(listNum,
             formatReply(reply::kWhoItem, {serverName(), nick, name, fieldView(who.userName),
                                           fieldView(who.hostName), fieldView(who.serverName),
                                           fieldView(who.nick), fieldView(who.realName)}));
  }
  sendData(listNum, formatReply(reply::kWhoEnd, {serverName(), nick, name}));
}
