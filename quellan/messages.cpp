#include <charconv>
#include <string>

#include "delivery.h"
#include "quellan.h"
#include "replies.h"

messageQueue msgQueue{};

namespace {

constexpr char kBlank = ' ';
constexpr char kTargetSeparator = ',';

std::string_view serverName() {
  return fieldView(host.hostName);
}

std::string thisNodeID() {
  const uint32_t id =
      curr_node_config_entry != nullptr ? curr_node_config_entry->nodeID : curr_nodeID;
  return std::to_string(id);
}

std::string_view senderNick(int listNum) {
  return fieldView(connections[listNum].nick);
}

// The head slot is pending exactly when a request waits: with 512 waiting, head meets tail
// again, and only the slot's count tells a full ring from an empty one.
bool requestWaiting() {
  return msgQueue.pending[msgQueue.head] > 0;
}

bool queueFull() {
  return msgQueue.head == msgQueue.tail && requestWaiting();
}

void retireCurrentRequest() {
  if (--msgQueue.pending[msgQueue.head] <= 0) {
    msgQueue.pending[msgQueue.head] = 0;
    msgQueue.head = (msgQueue.head + 1) % kQueueSlots;
  }
}

void refuseRequest(int listNum, std::string_view target) {
  sendData(listNum, formatReply(reply::kNoSuchNick, {serverName(), target}));
}

// The entry of a request's client may have been freed and taken by another connection since;
// a stranger must not learn the target of someone else's message.
void answerNoSuchNick(int slot) {
  const int client = msgQueue.client[slot];
  const std::string_view target = fieldView(msgQueue.msg[slot][kTarget]);
  if (client < 0 || client >= connectionCount() || connections[client].sock == 0 ||
      connections[client].serial != msgQueue.clientSerial[slot]) {
    dropInput(0, "401 for a request whose client has left");
    return;
  }
  refuseRequest(client, target);
}

void forwardRequest(int slot, unsigned long nodeID) {
  const auto& fields = msgQueue.msg[slot];
  forwardMessage(nodeID, delivery::readNumber(fieldView(fields[kOrigin])),
                 fieldView(fields[kSender]), fieldView(fields[kTarget]), fieldView(fields[kText]));
}

// A channel answer names every neighbour that must get the message: a failed forward costs
// its own route only.
void answerChannelRequest(int slot, WordReader& hops) {
  for (std::string_view hop = hops.next(); !hop.empty(); hop = hops.next()) {
    forwardRequest(slot, delivery::readNumber(hop));
  }
}

// The daemon names next hop 0 for a nick whose node is unreachable: the message cannot go
// anywhere, and keeping the request would pair the daemon's next answer with it.
void answerNickRequest(int slot, WordReader& words) {
  const unsigned long nextHop = delivery::readNumber(words.next());
  if (nextHop == 0) {
    answerNoSuchNick(slot);
    return;
  }
  forwardRequest(slot, nextHop);
}

// The text of PRIVMSG: blanks and colons before it are skipped, its first word ends at a blank
// or a colon, every later word at a blank.
std::string privmsgText(std::string_view rest) {
  const std::size_t begin = rest.find_first_not_of(" :");
  if (begin == std::string_view::npos) return {};
  rest.remove_prefix(begin);
  const std::size_t end = rest.find_first_of(" :");
  std::string text(rest.substr(0, end));
  if (end == std::string_view::npos) return text;
  rest.remove_prefix(end + 1);
  const std::string later = delivery::joinWords(rest);
  if (!later.empty()) {
    text.push_back(kBlank);
    text.append(later);
  }
  return text;
}

void askNickRequest(int listNum, std::string_view nick, std::string_view text) {
  delivery::askDaemon(listNum, formatReply(control::kNextHop, {nick}), nick, text,
                      senderNick(listNum), thisNodeID());
}

void askChannelRequest(int listNum, std::string_view channel, std::string_view text) {
  const std::string_view cut = channel.substr(0, kRequestChannelLength);
  const std::string origin = thisNodeID();
  delivery::askDaemon(listNum, formatReply(control::kNextHops, {origin, cut}), cut, text,
                      senderNick(listNum), origin);
}

// Serves one item of a target list; false when the item ended the command.
bool serveTarget(int listNum, std::string_view item, std::string_view text) {
  const std::string_view sender = senderNick(listNum);
  if (delivery::isChannelName(item)) {
    const int room = checkChannel(item);
    if (room > 0) delivery::deliverToRoom(room, sender, item, text, listNum);
    askChannelRequest(listNum, item, text);
    return false;
  }
  const int recipient = delivery::findLocalUser(item);
  if (recipient == -1) {
    askNickRequest(listNum, item, text);
    return false;
  }
  delivery::deliverToUser(recipient, sender, item, text);
  return true;
}

}  // namespace

namespace delivery {

bool isChannelName(std::string_view target) {
  return !target.empty() && (target.front() == '#' || target.front() == '&');
}

int findLocalUser(std::string_view nick) {
  const int found = findUser(nick);
  return found > 0 ? found : -1;
}

void deliverToUser(int listNum, std::string_view sender, std::string_view target,
                   std::string_view text) {
  sendData(listNum, formatReply(reply::kPrivmsg, {sender, target, text}));
}

void deliverToRoom(int room, std::string_view sender, std::string_view target,
                   std::string_view text, int skip) {
  if (room < 1 || room >= roomSlotCount()) return;
  const chatRoom& members = rooms[room];
  const std::string line = formatReply(reply::kPrivmsg, {sender, target, text});
  for (int m = 0; m < members.numUsers && m < static_cast<int>(members.users.size()); ++m) {
    const int member = findLocalUser(fieldView(members.users[m]));
    if (member != -1 && member != skip) sendData(member, line);
  }
}

void askDaemon(int listNum, std::string_view question, std::string_view target,
               std::string_view text, std::string_view sender, std::string_view origin) {
  if (!daemonLinkUp()) {
    dropInput(listNum, "no daemon link to ask for a next hop");
    refuseRequest(listNum, target);
    return;
  }
  if (queueFull()) {
    dropInput(listNum, "request queue full");
    refuseRequest(listNum, target);
    return;
  }
  sendData(0, question);
  queueRequest(listNum, target, text, sender, origin);
}

std::string joinWords(std::string_view rest) {
  WordReader words(rest);
  std::string joined;
  for (std::string_view word = words.next(); !word.empty(); word = words.next()) {
    if (!joined.empty()) joined.push_back(kBlank);
    joined.append(word);
  }
  return joined;
}

unsigned long readNumber(std::string_view word) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  (void)end;
  return error == std::errc{} ? value : 0;
}

}  // namespace delivery

void handlePrivmsg(WordReader& words, int listNum) {
  const std::string_view targets = words.next();
  if (targets.empty()) {
    sendData(listNum, formatReply(reply::kNoRecipient, {serverName()}));
    return;
  }
  const std::string text = privmsgText(words.rest());
  if (text.empty()) {
    sendData(listNum, formatReply(reply::kNoTextToSend, {serverName()}));
    return;
  }
  std::string_view list = targets;
  while (!list.empty()) {
    const std::size_t comma = list.find(kTargetSeparator);
    const std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.empty()) continue;
    if (!serveTarget(listNum, item, text)) return;
  }
}

bool queueRequest(int listNum, std::string_view target, std::string_view text,
                  std::string_view sender, std::string_view origin) {
  if (listNum < 0 || listNum >= connectionCount() || queueFull()) return false;
  const int slot = msgQueue.tail;
  msgQueue.client[slot] = listNum;
  msgQueue.clientSerial[slot] = connections[listNum].serial;
  auto& fields = msgQueue.msg[slot];
  setField(fields[kTarget], target);
  setField(fields[kText], text);
  setField(fields[kSender], sender);
  setField(fields[kOrigin], origin);
  msgQueue.pending[slot] = 1;
  msgQueue.tail = (slot + 1) % kQueueSlots;
  return true;
}

void handleDaemonAnswer(std::string_view line) {
  WordReader words(line);
  const std::string_view first = words.next();
  const bool ok = first == "OK";
  // A bare OK acknowledges ADDUSER, REMOVEUSER, ADDCHAN or REMOVECHAN: it answers no request.
  if (ok && words.rest().empty()) return;
  if (!requestWaiting()) {
    dropInput(0, "daemon answer with no request waiting");
    return;
  }
  const int slot = msgQueue.head;
  const std::string_view target = fieldView(msgQueue.msg[slot][kTarget]);
  if (first == "NONE") {
    answerNoSuchNick(slot);
  } else if (ok && !target.empty()) {
    if (delivery::isChannelName(target)) {
      answerChannelRequest(slot, words);
    } else {
      answerNickRequest(slot, words);
    }
  }
  retireCurrentRequest();
}

void failWaitingRequests() {
  while (requestWaiting()) {
    answerNoSuchNick(msgQueue.head);
    msgQueue.pending[msgQueue.head] = 0;
    msgQueue.head = (msgQueue.head + 1) % kQueueSlots;
  }
  msgQueue.head = msgQueue.tail;
}
