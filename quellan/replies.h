// The texts the chat server sends: numeric replies, notices and control lines. Each "%s" (or
// "%i") is filled in order by formatReply.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace reply {
constexpr std::string_view kUnknownCommand = ":%s 421 %s :Unknown command";
constexpr std::string_view kNotRegistered = ":%s 451 :You have not registered";
constexpr std::string_view kNoNickGiven = ":%s 431 :No nickname given";
constexpr std::string_view kErroneusNick = ":%s 432 %s :Erroneus nickname";
constexpr std::string_view kNickInUse = ":%s 433 %s :Nickname is already in use";
constexpr std::string_view kNeedMoreParams = ":%s 461 USER :Not enough parameters";
constexpr std::string_view kAlreadyRegistered = ":%s 462 :You may not reregister";
constexpr std::string_view kNickChange = ":%s!%s@%s NICK %s";
constexpr std::string_view kNoSuchNick = ":%s 401 %s :No such nick/channel";
constexpr std::string_view kNoRecipient = ":%s 411 :No recipient given (PRIVMSG)";
constexpr std::string_view kNoTextToSend = ":%s 412 :No text to send";
constexpr std::string_view kPrivmsg = ":%s PRIVMSG %s :%s";

// Welcome mode only: the registration replies of RFC 2812 and the answers to PING.
constexpr std::string_view kWelcome = ":%s 001 %s :Welcome to the Internet Relay Network %s!%s@%s";
constexpr std::string_view kYourHost = ":%s 002 %s :Your host is %s, running version %s";
constexpr std::string_view kCreated = ":%s 003 %s :This server was created %s";
constexpr std::string_view kMyInfo = ":%s 004 %s %s %s %s %s";
constexpr std::string_view kPong = ":%s PONG %s :%s";
constexpr std::string_view kNoOrigin = ":%s 409 %s :No origin specified";
constexpr std::string_view kVersion = "nimbrel-0.1";
// The server keeps no modes, but 004's mode fields must not be empty; clients only show them.
constexpr std::string_view kUserModes = "o";
constexpr std::string_view kChannelModes = "o";

constexpr std::string_view kMotdStart = ":%s 375 %s :- %s Message of the day - ";
constexpr std::string_view kMotd = ":%s 372 %s :- Welcome to Nimbrel IRC Server v0.1";
constexpr std::string_view kMotdEnd = ":%s 376 %s :End of /MOTD command";
constexpr std::string_view kLeftChannel = ":%s!%s@%s QUIT :%s has left the channel";

constexpr std::string_view kBadChannelName =
    ":%s 431 :Channel name should be preceded by & or # for servers";
constexpr std::string_view kNoSuchChannel = ":%s 431 :No such channel exists on this server";
constexpr std::string_view kJoin = ":%s JOIN %s";
constexpr std::string_view kJoinWithPrefix = ":%s!%s@%s JOIN %s";
constexpr std::string_view kNames = ":%s 353 %s = %s :%s";
constexpr std::string_view kEndOfNames = ":%s 366 %s %s :End of /NAMES list";
constexpr std::string_view kListStart = ":%s 321 %s Channel :Users Name";
constexpr std::string_view kListItem = ":%s 322 %s %s :%i";
constexpr std::string_view kListEnd = ":%s 323 %s :End of /LIST";
constexpr std::string_view kWhoItem = ":%s 352 %s %s %s %s %s %s H :0 %s";
constexpr std::string_view kWhoEnd = ":%s 315 %s %s :End of /WHO list.";
}  // namespace reply

namespace control {
constexpr std::string_view kAddUser = "ADDUSER %s";
constexpr std::string_view kRemoveUser = "REMOVEUSER %s";
constexpr std::string_view kAddChan = "ADDCHAN %s";
constexpr std::string_view kRemoveChan = "REMOVECHAN %s";
constexpr std::string_view kNextHop = "NEXTHOP %s";
constexpr std::string_view kNextHops = "NEXTHOPS %s %s";
// To a neighbouring chat server, which passes it on or delivers it.
constexpr std::string_view kForward = "FORWARD %s :%s PRIVMSG %s %s";
}  // namespace control

// Fills each "%s" or "%i" of `pattern` with the next of `args`, in order; a marker without an
// argument left is replaced by nothing.
inline std::string formatReply(std::string_view pattern,
                               std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 64);
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'i')) {
      if (arg != args.end()) out.append(*arg++);
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}
