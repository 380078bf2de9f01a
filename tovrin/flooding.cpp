// Own advertisements, received advertisements and ACKs, the advertisement store and the
// retransmission queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tovrin.h"

namespace {

constexpr char kVersion = 1;

char ttlByte() {
  return static_cast<char>(argList.lsa_timeout % 256);
}

bool isDeadNotice(const Message& m) {
  return m.type == kTypeAdvertisement && m.TTL == 0;
}
bool isAdvertisement(const Message& m) {
  return m.type == kTypeAdvertisement && m.TTL != 0;
}

bool queuedFor(uint32_t index, const rt_config_entry_t& to) {
  return lsaQ.ipaddr[index] == to.ipaddr && lsaQ.port[index] == to.routing_port;
}

bool queuedNotice(uint32_t index) {
  const Datagram& d = lsaQ.LSA[index];
  return d[1] == 0 && d[2] == 0 && d[3] == 0;
}

void refreshNeighbor(uint32_t senderID) {
  const int32_t at = findLSA(senderID);
  if (at >= 0) host.LSA[at].timeReceived = currentTime();
  const int32_t position = neighborPosition(senderID);
  if (position >= 0 && position < kMaxNodes && neighborCut[position]) {
    // The link is back: routes take it again, and it is advertised again at once.
    neighborCut[position] = false;
    if (at >= 0) recomputeTables(senderID, host.LSA[at]);
    sendUpdate();
  }
}

// A notice about a node that is back would remove it again wherever it arrived late.
void forgetQueuedNotices(uint32_t nodeID) {
  for (uint32_t i = 0; i < lsaQ.size;) {
    if (lsaQ.nodeID[i] == nodeID && queuedNotice(i))
      removeQueueEntry(i);
    else
      ++i;
  }
}

void passOn(const uint8_t* buf, uint32_t senderID, uint32_t originID, uint32_t seqnum) {
  for (int32_t i = 0; i < neighbors; ++i) {
    const rt_config_entry_t& n = *neighborNodes[i];
    if (n.nodeID == senderID || n.nodeID == originID) continue;
    sendDatagram(buf, n);
    queueDatagram(buf, originID, seqnum, n);
  }
}

void printNames(const std::array<std::array<char, kNameSlot>, kMaxNames>& slots, uint32_t count) {
  for (uint32_t i = 0; i < count && i < kMaxNames; ++i) {
    Name n{};
    std::copy_n(slots[i].begin(), kNameLength, n.begin());
    const std::string_view text = nameView(n);
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

void printAdvertisement(uint32_t senderID, const Message& m) {
  std::printf("\n\n---------------------------------------\n");
  std::printf("LSA from Neighbor %" PRIu32 ": \n", senderID);
  std::printf("---------------\n");
  std::printf("Version: %u\nTTL: %d\nType: %u\nNodeID: %" PRIu32 "\nSequence Number: %" PRIu32
              "\nLink Entries: %" PRIu32 "\nUser Entries: %" PRIu32 "\nChannel Entries: %" PRIu32
              "\n\n",
              m.version, m.TTL, m.type, m.nodeID, m.seqnum, m.numLinkEntries, m.numUserEntries,
              m.numChannelEntries);
  std::printf("Links: \n------\n");
  for (uint32_t i = 0; i < m.numLinkEntries && i < kMaxNodes; ++i)
    std::printf("%" PRIu32 "\n", m.linkEntries[i]);
  std::printf("\nUsers: \n------\n");
  printNames(m.userEntries, m.numUserEntries);
  std::printf("\nChannels: \n-----------\n");
  printNames(m.channelEntries, m.numChannelEntries);
  std::printf("---------------------------\n\n");
}

void printAck(uint32_t senderID, const Message& m) {
  std::printf("\n\n---------------------------------------\n");
  std::printf("ACK from Node %" PRIu32 ": \n", senderID);
  std::printf("---------------\n");
  std::printf("Version: %u\nTTL: %d\nType: %u\nNodeID: %" PRIu32 "\nSequence Number: %" PRIu32 "\n",
              m.version, m.TTL, m.type, m.nodeID, m.seqnum);
  std::printf("---------------------------\n\n");
}

// The store holds 32 advertisements. A further node is refused, with one warning per node.
bool storeFull(uint32_t originID) {
  if (findLSA(originID) >= 0 || host.lsaStored < kMaxNodes) return false;
  static std::array<uint32_t, kMaxNodes> warned{};
  static uint32_t numWarned = 0;
  const auto end = warned.begin() + numWarned;
  if (numWarned < kMaxNodes && std::find(warned.begin(), end, originID) == end) {
    std::fprintf(stderr, "warning: advertisement store full, node %" PRIu32 " not stored\n",
                 originID);
    warned[numWarned++] = originID;
  }
  return true;
}

// True when `originID` was already handed its advertisement back in this second; otherwise
// notes this second for it.
bool handedBackThisSecond(uint32_t originID, time_t second) {
  struct HandBack {
    uint32_t originID;
    time_t second;
  };
  static std::array<HandBack, kMaxNodes> recent{};
  static uint32_t used = 0;
  for (uint32_t i = 0; i < used; ++i) {
    if (recent[i].originID != originID) continue;
    if (recent[i].second == second) return true;
    recent[i].second = second;
    return false;
  }
  recent[used < kMaxNodes ? used++ : originID % kMaxNodes] = {originID, second};
  return false;
}

// A restarted originator counts from 1 again: hand it the advertisement we still hold of it,
// so that it can continue above that number. At most once a second per originator.
void sendStoredBack(uint32_t originID) {
  if (handedBackThisSecond(originID, currentTime().tv_sec)) return;
  const int32_t at = findLSA(originID);
  const int32_t to = neighborPosition(originID);
  if (at < 0 || to < 0) return;
  Datagram d;
  writePacket(host.LSA[at], d);
  sendDatagram(d.data(), *neighborNodes[to]);
}

// Our own advertisement can only come back to us as our neighbours' memory of an earlier run:
// continue above its number so that the next advertisement supersedes it everywhere.
void adoptOwnSequence(uint32_t seqnum) {
  if (seqnum < host.seqnum) return;
  host.seqnum = seqnum;
  sendUpdate();
}

// Returns whether the advertisement was stored.
bool receiveAdvertisement(uint32_t senderID, const uint8_t* buf, Message& m) {
  const uint32_t originID = m.nodeID;
  const uint32_t seqnum = m.seqnum;
  if (originID == curr_nodeID) {
    dropDatagram(senderID, "own advertisement");
    adoptOwnSequence(seqnum);
    return false;
  }
  if (storeFull(originID)) return false;
  const int32_t at = findLSA(originID);
  if (at >= 0 && host.LSA[at].seqnum >= seqnum) {
    if (argList.verbose == 1) {
      std::printf("Dropped old or already received LSA from %" PRIu32 "\n", senderID);
      std::fflush(stdout);
    }
    if (originID == senderID && seqnum < host.LSA[at].seqnum) sendStoredBack(originID);
    return false;
  }
  storeLSA(originID, m);
  forgetQueuedNotices(originID);
  recomputeTables(originID, m);
  if (argList.verbose == 1) printAdvertisement(senderID, m);
  passOn(buf, senderID, originID, seqnum);
  return true;
}

}  // namespace

void dropDatagram(uint32_t senderID, std::string_view reason) {
  if (argList.verbose != 1) return;
  std::fprintf(stderr, "datagram from %" PRIu32 " dropped: %.*s\n", senderID,
               static_cast<int>(reason.size()), reason.data());
}

int32_t neighborPosition(uint32_t nodeID) {
  int32_t found = -1;
  for (int32_t i = 0; i < neighbors; ++i)
    if (neighborNodes[i]->nodeID == nodeID) found = i;
  return found;
}

void sendDatagram(const uint8_t* bytes, const rt_config_entry_t& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(to.ipaddr);
  addr.sin_port = htons(to.routing_port);
  rt_sendto(udpSock, bytes, kDatagramSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
            sizeof addr);
}

void removeQueueEntry(uint32_t index) {
  if (index >= lsaQ.size) return;
  for (uint32_t i = index + 1; i < lsaQ.size; ++i) {
    lsaQ.LSA[i - 1] = lsaQ.LSA[i];
    lsaQ.nodeID[i - 1] = lsaQ.nodeID[i];
    lsaQ.seqnum[i - 1] = lsaQ.seqnum[i];
    lsaQ.port[i - 1] = lsaQ.port[i];
    lsaQ.ipaddr[i - 1] = lsaQ.ipaddr[i];
    lsaQ.timeSent[i - 1] = lsaQ.timeSent[i];
    lsaQ.resends[i - 1] = lsaQ.resends[i];
  }
  --lsaQ.size;
}

void queueDatagram(const uint8_t* bytes, uint32_t nodeID, uint32_t seqnum,
                   const rt_config_entry_t& to) {
  // Only the latest word about a node waits for each neighbour, as in OSPF's retransmission
  // lists; the older copy would only be superseded on arrival.
  for (uint32_t i = 0; i < lsaQ.size;) {
    if (lsaQ.nodeID[i] == nodeID && queuedFor(i, to))
      removeQueueEntry(i);
    else
      ++i;
  }
  if (lsaQ.size >= kQueueSize) {
    std::fprintf(stderr,
                 "retransmission queue full: oldest copy (node %" PRIu32 ", sequence %" PRIu32
                 ") dropped\n",
                 lsaQ.nodeID[0], lsaQ.seqnum[0]);
    removeQueueEntry(0);
  }
  const uint32_t at = lsaQ.size;
  std::memcpy(lsaQ.LSA[at].data(), bytes, kDatagramSize);
  lsaQ.nodeID[at] = nodeID;
  lsaQ.seqnum[at] = seqnum;
  lsaQ.port[at] = to.routing_port;
  lsaQ.ipaddr[at] = to.ipaddr;
  lsaQ.timeSent[at] = currentTime();
  lsaQ.resends[at] = 0;
  ++lsaQ.size;
}

void recomputeTables(uint32_t nodeID, const Message& rMessage) {
  routingTable.size = 0;
  calcRoutingTable(routingTable, argList.nodeID);
  updateEntries(nodeID, rMessage);
}

void sendUpdate() {
  static Message m;  // too large for the stack
  m = Message{};
  ++host.seqnum;
  m.cVersion = kVersion;
  m.cTTL = ttlByte();
  m.type = kTypeAdvertisement;
  m.nodeID = curr_nodeID;
  m.seqnum = host.seqnum;
  m.numUserEntries = static_cast<uint32_t>(std::clamp(host.numUsers, 0, kMaxNames));
  m.numChannelEntries = static_cast<uint32_t>(std::clamp(host.numChannel, 0, kMaxNames));
  // Every configured neighbour, heard or not, except those whose link timed out.
  for (int32_t i = 0; i < neighbors && i < kMaxNodes; ++i)
    if (!neighborCut[i]) m.linkEntries[m.numLinkEntries++] = neighborNodes[i]->nodeID;
  for (uint32_t i = 0; i < m.numUserEntries; ++i)
    std::copy_n(host.users[i].begin(), kNameLength, m.userEntries[i].begin());
  for (uint32_t i = 0; i < m.numChannelEntries; ++i)
    std::copy_n(host.channels[i].begin(), kNameLength, m.channelEntries[i].begin());

  Datagram d;
  writePacket(m, d);
  for (int32_t i = 0; i < neighbors; ++i) {
    sendDatagram(d.data(), *neighborNodes[i]);
    queueDatagram(d.data(), curr_nodeID, host.seqnum, *neighborNodes[i]);
  }
}

void sendACK(int32_t neighbor, uint32_t seqnum) {
  if (neighbor < 0 || neighbor >= neighbors) return;
  Message m{};
  m.cVersion = kVersion;
  m.cTTL = ttlByte();
  m.type = kTypeAck;
  m.nodeID = curr_nodeID;
  m.seqnum = seqnum;
  Datagram d;
  writePacket(m, d);
  sendDatagram(d.data(), *neighborNodes[neighbor]);
}

void recvUdp(uint32_t nodeID, const uint8_t* buf) {
  static Message m;  // too large for the stack
  m = Message{};
  if (!readPacket(nodeID, buf, m)) {
    dropDatagram(nodeID, "counts do not fit the datagram");
    return;
  }
  if (isDeadNotice(m)) {
    recvDead(nodeID, buf, m);
    return;
  }
  if (isAdvertisement(m)) {
    receiveAdvertisement(nodeID, buf, m);
    // Every advertisement is acknowledged, refused ones too, so that the sender stops resending.
    sendACK(neighborPosition(nodeID), m.seqnum);
    refreshNeighbor(nodeID);
    return;
  }
  if (argList.verbose == 1) printAck(nodeID, m);
  refreshNeighbor(nodeID);
  removeACK(m, nodeID);
}

int32_t findLSA(uint32_t nodeID) {
  for (int32_t i = 0; i < host.lsaStored && i < kMaxNodes; ++i)
    if (host.LSA[i].nodeID == nodeID) return i;
  return -1;
}

void storeLSA(uint32_t nodeID, const Message& rMessage) {
  int32_t at = findLSA(nodeID);
  if (at < 0) {
    if (host.lsaStored >= kMaxNodes) return;
    at = host.lsaStored++;
  }
  // A stored neighbour keeps its time: a copy that came the long way round says nothing about
  // the link to it, and only what comes from it directly refreshes it (refreshNeighbor).
  const bool replacing = at < host.lsaStored && host.LSA[at].nodeID == nodeID;
  const timeval heard = replacing ? host.LSA[at].timeReceived : currentTime();
  host.LSA[at] = rMessage;
  host.LSA[at].timeReceived = heard;
}

void removeLSA(uint32_t nodeID) {
  const int32_t at = findLSA(nodeID);
  if (at < 0) return;
  for (int32_t i = at + 1; i < host.lsaStored; ++i) host.LSA[i - 1] = host.LSA[i];
  --host.lsaStored;
}

// An ACK answers the copy that was sent to its sender with its sequence number, whoever
// originated that copy; an ACK that answers nothing takes nothing out of the queue.
void removeACK(const Message& rMessage, uint32_t fromNode) {
  const int32_t from = neighborPosition(fromNode);
  if (from < 0) return;
  for (uint32_t i = 0; i < lsaQ.size; ++i) {
    if (queuedFor(i, *neighborNodes[from]) && lsaQ.seqnum[i] == rMessage.seqnum) {
      removeQueueEntry(i);
      return;
    }
  }
  dropDatagram(fromNode, "ACK matches no queued copy");
}

uint32_t noticeResendLimit() {
  const uint32_t perTimeout =
      argList.neighbor_timeout / std::max(argList.retransmission_timeout, 1u);
  return std::max(perTimeout, 3u);
}

void checkLSAqueue() {
  for (uint32_t i = 0; i < lsaQ.size;) {
    const timeval now = currentTime();
    if (secondsBetween(lsaQ.timeSent[i], now) <= argList.retransmission_timeout) {
      ++i;
      continue;
    }
    // Nobody acknowledges a dead-node notice: resend it long enough to get past lost
    // datagrams, then let it go.
    if (queuedNotice(i) && lsaQ.resends[i] >= noticeResendLimit()) {
      removeQueueEntry(i);
      continue;
    }
    rt_config_entry_t to{};
    to.ipaddr = lsaQ.ipaddr[i];
    to.routing_port = static_cast<uint16_t>(lsaQ.port[i]);
    sendDatagram(lsaQ.LSA[i].data(), to);
    lsaQ.timeSent[i] = now;
    ++lsaQ.resends[i];
    ++i;
  }
}
