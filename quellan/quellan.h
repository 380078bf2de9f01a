// The chat server's records and global state. Each file of the server owns one concern:
//   main.cpp        entry point: init_node, command line, beginServer()
//   loop.cpp        start-up of the sockets, the event loop, the daemon link and its reconnection
//   clients.cpp     the client table: accepting, reading and framing, sending, tearing down
//   rooms.cpp       rooms, nick look-up and grammar, leaving a room, the message of the day
//   registration.cpp command dispatch, NICK, USER, QUIT
//   channels.cpp    JOIN, PART, LIST, WHO
//   messages.cpp    PRIVMSG, the request queue and the daemon's answers
//   forwarding.cpp  FORWARD lines between chat servers
#pragma once

#include <sys/select.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "lines.h"
#include "rtlib.h"

constexpr int kMaxConnections = 5;          // entry 0 is the daemon link, 1 to 4 clients
constexpr int kMaxRooms = 5;                // slot 0 is never used
constexpr int kRoomMembers = 10;            // member slots of one room
constexpr int kQueueSlots = 512;            // requests awaiting the daemon's answer
constexpr int kNickLength = 9;              // longest nick
constexpr int kRoomNameLength = 9;          // longest room name
constexpr int kRequestChannelLength = 11;   // a channel name as sent with NEXTHOPS
constexpr const char* kDaemonNick = "!@$";  // entry 0's nick: no client nick can equal it

using Text = std::array<char, 512>;

struct ircClient {
  int sock;  // 0 when the entry is free
  Text buffer;
  std::array<char, 10> nick;
  Text userName;
  Text hostName;
  Text realName;
  Text serverName;
  Text channel;
  std::array<char, 16> ipAddr;
  int registered;
  uint64_t serial;  // which accepted connection holds the entry; never reused
};

struct chatRoom {
  Text name;
  int numUsers;
  std::array<Text, kRoomMembers> users;
};

struct hostInfo {
  int numRooms;
  std::array<char, 64> hostName;
};

// Request fields, in the order of their slots in messageQueue::msg.
enum RequestField { kTarget = 0, kText = 1, kSender = 2, kOrigin = 3 };

struct messageQueue {
  int tail;
  int head;
  std::array<int, kQueueSlots> client;
  std::array<uint64_t, kQueueSlots> clientSerial;  // the client's serial when it asked
  std::array<std::array<Text, 4>, kQueueSlots> msg;
  std::array<int, kQueueSlots> pending;
};

// --- global state ---
extern uint32_t curr_nodeID;
extern rt_config_file_t curr_node_config_file;
extern rt_config_entry_t* curr_node_config_entry;
extern std::array<rt_config_entry_t*, RT_MAX_CONFIG_LINES> neighborNodes;
extern int neighbors;
extern rt_args_t argList;
extern int dSock;
extern int sock;
extern fd_set socks;
extern fd_set dSocks;
extern int highSock;
extern hostInfo host;
extern std::array<ircClient, kMaxConnections> connections;
extern std::array<chatRoom, kMaxRooms> rooms;
extern messageQueue msgQueue;

// --- main.cpp / loop.cpp ---
rt_config_entry_t* init_node(int argc, char** argv);
[[noreturn]] void beginServer();
void buildConnectionList();
void readSockets();
void readDaemon();
bool daemonLinkUp();  // false while the daemon link is closed and not yet reconnected

// --- clients.cpp ---
void addConnection();
void recvData(int listNum);
int sendData(int listNum, std::string_view theData);
void resetConnection(int listNum);
int shift(char* buf, const char* token);
// The one path for input that is refused: names the reason on standard error when verbose.
void dropInput(int listNum, std::string_view reason);

// --- rooms.cpp ---
int findUser(std::string_view nick);
int checkNick(std::string_view nick);
int checkNickFormat(std::string_view nick);
int checkChannel(std::string_view name);
void nickChannel(int room, std::string_view oldNick, std::string_view newNick);
void removeFromChan(std::string_view nick);
void sendMotd(int listNum);
int findNeighbor(unsigned long nodeID);

// --- registration.cpp ---
// Handles one line from entry listNum. False when the command reset that entry, so that the
// caller drops the rest of the read.
bool parseCmd(std::string_view cmd, int listNum);

// --- channels.cpp ---
void handleJoin(WordReader& words, int listNum);
void handlePart(int listNum);
void handleList(int listNum);
void handleWho(WordReader& words, int listNum);

// --- messages.cpp ---
void handlePrivmsg(WordReader& words, int listNum);
void handleDaemonAnswer(std::string_view line);
// False when the request cannot be queued (the queue is full); the caller answers 401.
bool queueRequest(int listNum, std::string_view target, std::string_view text,
                  std::string_view sender, std::string_view origin);
// Answers 401 to every waiting request whose client is still there, and empties the queue.
void failWaitingRequests();

// --- forwarding.cpp ---
bool forwardMessage(unsigned long nodeID, unsigned long origin, std::string_view sender,
                    std::string_view target, std::string_view text);
void handleForward(WordReader& words, int listNum);
