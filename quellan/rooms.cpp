/*
 * Keeps the chat server's room and user lookups over the shared tables host, rooms and
 * connections. Rooms sit in slots 1 to host.numRooms, each with a packed list of member nicks, and
 * users are found by nick among the connections. Lookups give a slot or index, or -1 when nothing
 * matches, and the check functions give 1 or 0. Leaving a room notifies its members and drops the
 * nick. Once the room is empty it is closed, which sends a REMOVECHAN control line with sendData
 * to index 0 and packs the later rooms down.
 */
#include <algorithm>
#include <string>

#include "quellan.h"
#include "replies.h"

namespace {

std::string_view serverName() {
  return fieldView(host.hostName);
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isNickSpecial(char c) {
  return std::string_view("-[]\\`^{|}").find(c) != std::string_view::npos;
}

// The first room in use that lists `nick` among its members, or -1.
int roomOfMember(std::string_view nick) {
  for (int r = 1; r <= host.numRooms; ++r) {
    const chatRoom& room = rooms[r];
    for (int m = 0; m < room.numUsers; ++m) {
      if (fieldView(room.users[m]) == nick) return r;
    }
  }
  return -1;
}

// Shifts the later members down over the removed one so names stay packed in 0 to numUsers-1, then
// zeroes the freed last entry. A nick that is not listed leaves the room unchanged. Example:
// members a, b, c minus b gives a, c with numUsers 2.
void dropMember(chatRoom& room, std::string_view nick) {
  int at = 0;
  while (at < room.numUsers && fieldView(room.users[at]) != nick) ++at;
  if (at == room.numUsers) return;
  for (int m = at; m + 1 < room.numUsers; ++m) room.users[m] = room.users[m + 1];
  room.users[room.numUsers - 1].fill('\0');
  --room.numUsers;
}

// Later rooms move down one slot so that slots 1 to numRooms stay without gaps.
void closeRoom(int slot) {
  // The REMOVECHAN line goes out before the slot is overwritten, while the room's name can still
  // be read.
  sendData(0, formatReply(control::kRemoveChan, {fieldView(rooms[slot].name)}));
  for (int r = slot; r < host.numRooms; ++r) rooms[r] = rooms[r + 1];
  // After the shift the old last slot still holds a copy of its neighbour, so it is reset before
  // the count drops.
  rooms[host.numRooms] = chatRoom{};
  --host.numRooms;
}

}  // namespace

int findUser(std::string_view nick) {
  // An empty nick would match every entry that has not given one yet.
  if (nick.empty()) return -1;
  for (int i = 0; i < connectionCount(); ++i) {
    if (fieldView(connections[i].nick) == nick) return i;
  }
  return -1;
}

// 1 means no connection uses the nick and 0 that one does; an empty nick counts as free, since
// findUser never matches it.
int checkNick(std::string_view nick) {
  return findUser(nick) == -1 ? 1 : 0;
}

// Accepts a letter followed by letters, digits or any of -[]\`^{|}; no length limit is checked
// here. Example: "a1-b" gives 1, while "1ab" and "" give 0.
int checkNickFormat(std::string_view nick) {
  if (nick.empty() || !isLetter(nick.front())) return 0;
  const bool wellFormed = std::all_of(nick.begin() + 1, nick.end(), [](char c) {
    return isLetter(c) || isDigit(c) || isNickSpecial(c);
  });
  return wellFormed ? 1 : 0;
}

int checkChannel(std::string_view name) {
  for (int r = 1; r <= host.numRooms; ++r) {
    if (fieldView(rooms[r].name) == name) return r;
  }
  return -1;
}

// Renames every entry equal to oldNick; a slot outside 1 to numRooms is ignored.
void nickChannel(int room, std::string_view oldNick, std::string_view newNick) {
  if (room < 1 || room > host.numRooms) return;
  chatRoom& target = rooms[room];
  for (int m = 0; m < target.numUsers; ++m) {
    if (fieldView(target.users[m]) == oldNick) setField(target.users[m], newNick);
  }
}

// Only the first room that lists the nick is left.
void removeFromChan(std::string_view nick) {
  const int leaver = findUser(nick);
  const int slot = roomOfMember(nick);
  if (slot == -1) return;
  chatRoom& room = rooms[slot];

  std::string notice;
  if (leaver != -1) {
    const ircClient& who = connections[leaver];
    notice = formatReply(reply::kLeftChannel, {fieldView(who.nick), fieldView(who.userName),
                                               fieldView(who.hostName), fieldView(who.nick)});
  } else {
    // A nick with no connection still gets a notice, with empty user and host parts.
    notice = formatReply(reply::kLeftChannel, {nick, "", "", nick});
  }
  // The notice is sent while the leaver is still listed, so the leaver receives it too; members
  // without a connection are skipped.
  for (int m = 0; m < room.numUsers; ++m) {
    const int member = findUser(fieldView(room.users[m]));
    if (member != -1) sendData(member, notice);
  }

  dropMember(room, nick);
  if (leaver != -1) connections[leaver].channel.fill('\0');
  // The room is closed only after the member is dropped, once its count has reached zero.
  if (room.numUsers == 0) closeRoom(slot);
}

// Sends the 375, 372 and 376 lines in that order to connection listNum, each naming the server and
// the user's nick.
void sendMotd(int listNum) {
  const std::string_view server = serverName();
  const std::string_view nick = fieldView(connections[listNum].nick);
  sendData(listNum, formatReply(reply::kMotdStart, {server, nick, server}));
  sendData(listNum, formatReply(reply::kMotd, {server, nick}));
  sendData(listNum, formatReply(reply::kMotdEnd, {server, nick}));
}

// Gives the index of the neighbour whose nodeID matches, skipping null entries, or -1.
int findNeighbor(unsigned long nodeID) {
  for (int i = 0; i < neighbors; ++i) {
    if (neighborNodes[i] != nullptr && neighborNodes[i]->nodeID == nodeID) return i;
  }
  return -1;
}
