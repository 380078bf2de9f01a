// The chat server's records and global state. Each file of the server owns one concern:
//   main.cpp        entry point: init_node, command line, beginServer()
//   loop.cpp        start-up of the sockets, the event loop, the daemon link and its reconnection
//   clients.cpp     the client table: accepting, reading and framing, sending, tearing down
//   rooms.cpp       rooms, nick look-up and grammar, leaving a room, the message of the day
//   registration.cpp command dispatch, NICK, USER, QUIT
//   channels.cpp    JOIN, PART, LIST, WHO
//   messages.cpp    PRIVMSG, the request queue and the daemon's answers
//   forwarding.cpp  FORWARD lines between chat servers
//   options.cpp     the long options (--welcome, --max-clients) and the tables sized from them
//   advertisement.cpp  whether this server's nicks and rooms still fit its daemon's advertisement
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "rtlib.h"

constexpr int kDefaultClients = 4;          // client entries unless --max-clients says more
constexpr int kMostClients = 10000;         // largest --max-clients
constexpr int kRoomMembers = 10;            // member slots of one room, at the least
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
  // Grown as members join, up to roomMemberSlots(): a full-sized list for every room slot would
  // cost hundreds of megabytes with a thousand clients.
  std::vector<Text> users;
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
extern hostInfo host;
// Entry 0 is the daemon link, entries 1 to maxClients the clients; sized once at start-up.
extern std::vector<ircClient> connections;
// Slots 1 to maxClients; slot 0 is never used. Sized with connections.
extern std::vector<chatRoom> rooms;
extern messageQueue msgQueue;

// --- options.cpp ---
struct ServerOptions {
  bool welcome = false;  // 001-004 at registration, PONG, prefixed JOIN
  int maxClients = kDefaultClients;
};
extern ServerOptions serverOptions;
// Takes --welcome and --max-clients N (or --max-clients=N) out of argv, anywhere after argv[0],
// and closes the gap so that the rest reads as if they had never been given. False, with the
// reason in `error`, for a missing or bad number.
bool takeServerOptions(int& argc, char** argv, std::string& error);
// Sizes connections and rooms for `clients` client entries, all entries free.
void sizeTables(int clients);
int connectionCount();  // entries of connections, the daemon link's included
int roomSlotCount();    // slots of rooms, slot 0 included
int roomMemberSlots();  // most members one room can have
// Appends `nick` to the members of `room`; false when the room is full.
bool addRoomMember(chatRoom& room, std::string_view nick);

// --- advertisement.cpp ---
// Bytes of the daemon's advertisement with `names` nicks and channels and this node's neighbours.
int advertisementBytes(int names);
// Counts the registered nicks and rooms and warns on standard error once each time they grow
// beyond what one advertisement carries (and once when they fit again).
void checkAdvertisementRoom();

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
