// The routing daemon's records and global state. Each file of the daemon owns one concern:
//   main.cpp        entry point: command line, then beginServer()
//   loop.cpp        start-up, the event loop and its timers (checkLSAtransmit)
//   codec.cpp       routing datagrams: readPacket and the writers' encoding
//   flooding.cpp    own advertisements, received advertisements and ACKs, store, retransmission
//   failure.cpp     neighbour time-outs and dead-node notices
//   paths.cpp       shortest paths (calcRoutingTable)
//   usertable.cpp   user location table (updateEntries)
//   chanfwd.cpp     channel forwarding computation (buildChanTable, inPath)
//   control.cpp     control connections and their line framing
//   commands.cpp    the control command language (parseCmd)
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtlib.h"

constexpr int kMaxNodes = 32;          // stored advertisements, routing-table entries, links
constexpr int kMaxNames = 512;         // own users, own channels, user-table entries
constexpr int kNameLength = 12;        // a name on the wire and in every daemon table
constexpr int kNameSlot = 16;          // a name slot of a decoded Message
constexpr int kDatagramSize = 512;     // every routing datagram, padded with zeros
constexpr int kQueueSize = 512;        // retransmission queue entries
constexpr int kMaxControlSlots = 512;  // control connections
constexpr int kChanTableSize = 512;    // channel forwarding entries
constexpr int kMaxHops = 32;           // hops of one channel forwarding entry
constexpr int kHeaderSize = 24;        // advertisement header before the link entries
constexpr uint16_t kTypeAdvertisement = 0;
constexpr uint16_t kTypeAck = 1;

using Name = std::array<char, kNameLength>;  // NUL-padded, no NUL when 12 characters long
using Datagram = std::array<uint8_t, kDatagramSize>;

// A decoded routing datagram; numbers in host byte order.
struct Message {
  char cVersion;
  uint16_t version;
  uint16_t TTL;
  char cTTL;
  uint16_t type;
  uint32_t nodeID;
  uint32_t seqnum;
  uint32_t numLinkEntries;
  uint32_t numUserEntries;
  uint32_t numChannelEntries;
  uint32_t costLinkEntry;
  std::array<uint32_t, kMaxNodes> linkEntries;
  std::array<std::array<char, kNameSlot>, kMaxNames> userEntries;
  std::array<std::array<char, kNameSlot>, kMaxNames> channelEntries;
  timeval timeReceived;
};

struct lsaQueue {
  std::array<Datagram, kQueueSize> LSA;
  std::array<uint32_t, kQueueSize> nodeID;
  std::array<uint32_t, kQueueSize> seqnum;
  std::array<uint32_t, kQueueSize> port;
  std::array<uint32_t, kQueueSize> ipaddr;
  std::array<timeval, kQueueSize> timeSent;
  std::array<uint32_t, kQueueSize> resends;  // times this copy was sent again
  uint32_t size;
};

struct RTable {
  std::array<uint32_t, kMaxNodes> dest;
  std::array<uint32_t, kMaxNodes> cost;
  std::array<uint32_t, kMaxNodes> nextHop;
  uint32_t size;
};

struct UserTable {
  std::array<Name, kMaxNames> target;
  std::array<uint32_t, kMaxNames> nextHop;
  std::array<uint32_t, kMaxNames> distance;
  std::array<uint32_t, kMaxNames> residesOn;
  uint32_t size;
};

struct ChanTable {
  std::array<Name, kChanTableSize> target;
  std::array<uint32_t, kChanTableSize> source;
  std::array<std::array<uint32_t, kMaxHops>, kChanTableSize> hops;
  std::array<uint32_t, kChanTableSize> numHops;
  uint32_t size;
};

struct routingNode {
  int32_t numChannel;
  std::array<Name, kMaxNames> channels;
  int32_t numUsers;
  std::array<Name, kMaxNames> users;
  std::array<Message, kMaxNodes> LSA;
  int32_t lsaStored;
  ChanTable chanTable;
  UserTable userTable;
  uint32_t seqnum;
};

struct tcpClient {
  int32_t usock;  // 0 when the slot is free
  std::array<char, 512> buffer;
};

// One channel known from the network.
struct chanlist {
  std::string chanName;
};

// --- global state ---
extern routingNode host;
extern rt_args_t argList;
extern uint32_t curr_nodeID;
extern rt_config_file_t curr_node_config_file;
extern rt_config_entry_t* curr_node_config_entry;
extern std::array<rt_config_entry_t*, kMaxNodes> neighborNodes;
extern int32_t neighbors;
extern int sock;
extern int udpSock;
extern fd_set socks;
extern int highSock;
extern timeval lsaTransmit;
extern lsaQueue lsaQ;
extern RTable routingTable;
extern std::array<tcpClient, kMaxControlSlots> connections;
extern int32_t tcpIndex;
extern std::vector<chanlist> channelList;
// By position in neighborNodes: true from the neighbour's time-out until a datagram comes from
// it directly again. A node can outlive its link to this one (its advertisements still arrive
// the long way round), so the link, not the node, is what the time-out takes down.
extern std::array<bool, kMaxNodes> neighborCut;

// --- names held in 12-byte fields ---
Name toName(std::string_view text);        // the first 12 characters, NUL-padded
std::string_view nameView(const Name& n);  // up to the first NUL or the 12th character
inline bool sameName(const Name& a, std::string_view b) {
  return a == toName(b);
}

// --- loop.cpp ---
[[noreturn]] void beginServer();
void checkLSAtransmit();
timeval currentTime();
// Whole seconds from `then` to `now`, subtracted as unsigned 32-bit numbers.
uint32_t secondsBetween(const timeval& then, const timeval& now);
// Microseconds until the nearest timer falls due, 0 when one is due already.
int64_t microsecondsToNextTimer();

// --- codec.cpp ---
// Decodes a 512-byte datagram. False when its counts do not fit the datagram or Message.
bool readPacket(uint32_t nodeID, const uint8_t* buffer, Message& rMessage);
// Encodes the header, and for an advertisement its counts and lists, into a zeroed datagram.
void writePacket(const Message& m, Datagram& out);

// --- flooding.cpp ---
void sendUpdate();
void recvUdp(uint32_t nodeID, const uint8_t* buf);
void sendACK(int32_t neighbor, uint32_t seqnum);
int32_t findLSA(uint32_t nodeID);
void storeLSA(uint32_t nodeID, const Message& rMessage);
void removeLSA(uint32_t nodeID);
void removeACK(const Message& rMessage, uint32_t fromNode);
void checkLSAqueue();
void sendDatagram(const uint8_t* bytes, const rt_config_entry_t& to);
// Queues a copy sent to `to`; an older copy about the same node for `to` leaves the queue.
void queueDatagram(const uint8_t* bytes, uint32_t nodeID, uint32_t seqnum,
                   const rt_config_entry_t& to);
void removeQueueEntry(uint32_t index);
// Routing table, then user table, after the store changed for `nodeID`.
void recomputeTables(uint32_t nodeID, const Message& rMessage);
// Position in neighborNodes of the last neighbour with this ID, or -1.
int32_t neighborPosition(uint32_t nodeID);
// The one way out for a datagram that is refused: the reason goes to stderr when verbose.
void dropDatagram(uint32_t senderID, std::string_view reason);
// Resends after which a queued dead-node notice is given up.
uint32_t noticeResendLimit();

// --- failure.cpp ---
void checkDeadNeighbors();
void sendDead(uint32_t nodeID);
void recvDead(uint32_t senderID, const uint8_t* buf, Message& m);

// --- paths.cpp ---
void calcRoutingTable(RTable& tmpRoutingTable, uint32_t sourceID);
void shiftTentative(RTable& tentative);
void amIBetter(uint32_t nodeID, uint32_t cost, uint32_t nextHop, RTable& tentative);
int inRouting(uint32_t nodeID, const RTable& confirmed, const RTable& tentative);

// --- usertable.cpp ---
void updateEntries(uint32_t nodeID, const Message& rMessage);
uint32_t calcUserNextHop(uint32_t nodeID);
uint32_t calcUserDistance(uint32_t nodeID);

// --- chanfwd.cpp ---
int doesChanExist(std::string_view channel);
void buildChanTable(std::string_view target);
int inPath(const std::vector<RTable>& routingTables, uint32_t sourceID, uint32_t nextID,
           uint32_t myID);

// --- control.cpp ---
void buildConnectionList();
void readSockets();
void addConnection();
void recvData(int32_t listNum);
int sendData(int32_t listNum, std::string_view theData);
void resetConnection(int32_t listNum);
int shift(char* buf, const char* token);

// --- commands.cpp ---
void parseCmd(std::string_view cmd, int32_t listNum);
void sendOK(int32_t listNum);
int addUser(std::string_view name);
int addChannel(std::string_view channel);
int removeUser(std::string_view nick);
int removeChannel(std::string_view channel);
int checkNick(std::string_view nick);
int checkChannel(std::string_view channel);
void buildChannelList();
int inList(std::string_view chan);
// A control connection is taken only from this node's own address or a loopback address (both
// in host byte order): the control port registers names without any login.
bool isLocalControlPeer(uint32_t peerAddr, uint32_t ownAddr);
