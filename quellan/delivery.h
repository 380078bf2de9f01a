// What PRIVMSG and FORWARD share: delivering a message to local clients and rooms, and asking the
// daemon where it goes next.
#pragma once

#include <string>
#include <string_view>

namespace delivery {
bool isChannelName(std::string_view target);
// The client entry (1 to 4) that holds this nick, or -1. The daemon link's own nick is never a
// recipient: a line meant for a client must not reach the daemon.
int findLocalUser(std::string_view nick);
// Every member of room `room`, in member order, except the one on connection `skip`.
void deliverToRoom(int room, std::string_view sender, std::string_view target,
                   std::string_view text, int skip);
void deliverToUser(int listNum, std::string_view sender, std::string_view target,
                   std::string_view text);
// Sends `question` to the daemon and queues the request; answers 401 at once to `listNum` when
// the daemon link is down or the queue is full, since no answer could then be matched with it.
void askDaemon(int listNum, std::string_view question, std::string_view target,
               std::string_view text, std::string_view sender, std::string_view origin);
// Words joined by single blanks: a run of blanks becomes one blank.
std::string joinWords(std::string_view rest);
// Leading decimal digits as a number; 0 when the text does not begin with a digit.
unsigned long readNumber(std::string_view word);
}  // namespace delivery
