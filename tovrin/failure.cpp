// Neighbour time-outs and dead-node notices.
#include <cinttypes>
#include <cstdio>

#include "tovrin.h"

std::array<bool, kMaxNodes> neighborCut{};

namespace {

// A node whose advertisement left the store takes its users and routes along.
void forgetNode(uint32_t nodeID, Message& m) {
  m.numLinkEntries = 0;
  m.numUserEntries = 0;
  m.numChannelEntries = 0;
  recomputeTables(nodeID, m);
}

void declareDead(uint32_t nodeID) {
  if (argList.verbose == 1) std::printf("\nNeighbor Node %" PRIu32 " has died\n", nodeID);
  removeLSA(nodeID);
  sendDead(nodeID);
  Message none{};
  none.nodeID = nodeID;
  forgetNode(nodeID, none);
}

}  // namespace

void checkDeadNeighbors() {
  const timeval now = currentTime();
  bool cut = false;
  for (int32_t i = 0; i < neighbors && i < kMaxNodes; ++i) {
    const uint32_t id = neighborNodes[i]->nodeID;
    const int32_t at = findLSA(id);
    // A cut link is not timed out again when the node's advertisement comes back the long way.
    if (at < 0 || neighborCut[i]) continue;
    if (secondsBetween(host.LSA[at].timeReceived, now) >= argList.neighbor_timeout) {
      neighborCut[i] = true;
      cut = true;
      declareDead(id);
    }
  }
  // The other nodes route around the link only once this node stops advertising it.
  if (cut) sendUpdate();
}

void sendDead(uint32_t nodeID) {
  // The notice carries 0; the counter still moves so that the next advertisement skips one.
  ++host.seqnum;
  Message m{};
  m.cVersion = 1;
  m.cTTL = 0;
  m.type = kTypeAdvertisement;
  m.nodeID = nodeID;
  m.seqnum = 0;
  Datagram d;
  writePacket(m, d);
  for (int32_t i = 0; i < neighbors; ++i) {
    sendDatagram(d.data(), *neighborNodes[i]);
    queueDatagram(d.data(), nodeID, 0, *neighborNodes[i]);
    if (argList.verbose == 1)
      std::printf("Sending message that %" PRIu32 " has died to %" PRIu32, nodeID,
                  neighborNodes[i]->nodeID);
  }
}

void recvDead(uint32_t senderID, const uint8_t* buf, Message& m) {
  const uint32_t deadID = m.nodeID;
  const int32_t at = findLSA(deadID);
  if (argList.verbose == 1) std::printf("\nReceived information about dead node\n");
  std::fflush(stdout);
  if (at < 0) {
    dropDatagram(senderID, "notice about a node not stored");
    return;
  }
  removeLSA(deadID);
  for (int32_t i = 0; i < neighbors; ++i) {
    const rt_config_entry_t& n = *neighborNodes[i];
    if (n.nodeID == senderID || n.nodeID == deadID) continue;
    sendDatagram(buf, n);
    queueDatagram(buf, deadID, m.seqnum, n);
  }
  if (argList.verbose == 1)
    std::printf("\nWe have received an ACK with seqnum 0 for nodeID %" PRIu32
                ", removing this node from routing table\n",
                deadID);
  forgetNode(deadID, m);
}
