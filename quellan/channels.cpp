#include <string>

#include "quellan.h"
#include "replies.h"

namespace {

std::string_view serverName() {
  return fieldView(host.hostName);
}

bool isChannelName(std::string_view name) {
  return !name.empty() && (name.front() == '#' || name.front() == '&');
}

std::string memberList(const chatRoom& room) {
  std::string list;
  for (int m = 0; m < room.numUsers; ++m) {
    if (m > 0) list.push_back(' ');
    list.append(fieldView(room.users[m]));
  }
  return list;
}

void createRoom(int listNum, std::string_view name) {
  ircClient& client = connections[listNum];
  // Every room has a member and a client is in one room at most, so four rooms are the most
  // there can be; the check keeps the table safe should that ever change.
  if (host.numRooms + 1 >= kMaxRooms) return;
  const int slot = ++host.numRooms;
  chatRoom& room = rooms[slot];
  room = chatRoom{};
  setField(room.name, name);
  setField(room.users[0], fieldView(client.nick));
  room.numUsers = 1;
  setField(client.channel, name);

  const std::string_view nick = fieldView(client.nick);
  sendData(listNum, formatReply(reply::kJoin, {nick, name}));
  sendData(listNum, formatReply(reply::kNames, {serverName(), nick, name, nick}));
  sendData(listNum, formatReply(reply::kEndOfNames, {serverName(), nick, name}));
  sendData(0, formatReply(control::kAddChan, {name}));
}

void enterRoom(int listNum, int slot) {
  ircClient& client = connections[listNum];
  chatRoom& room = rooms[slot];
  if (room.numUsers >= kRoomMembers) return;
  const std::string_view nick = fieldView(client.nick);
  const std::string_view name = fieldView(room.name);
  setField(room.users[room.numUsers], nick);
  setField(client.channel, name);

  const std::string joinLine = formatReply(reply::kJoin, {nick, name});
  for (int m = 0; m <= room.numUsers; ++m) {
    const int member = findUser(fieldView(room.users[m]));
    if (member != -1) sendData(member, joinLine);
  }
  ++room.numUsers;
  sendData(listNum, formatReply(reply::kNames, {serverName(), nick, name, memberList(room)}));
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
