#include <cstdio>

#include "quellan.h"

namespace {

// The daemon's advertisement: a 24-byte header, 4 bytes per configured neighbour and 12 per
// nick or channel, all in one datagram of 512 bytes. The daemon refuses names beyond that (no
// "OK", nothing stored), so such users and rooms are reachable on this node only.
constexpr int kHeaderBytes = 24;
constexpr int kNeighbourBytes = 4;
constexpr int kNameBytes = 12;
constexpr int kDatagramBytes = 512;

bool overflowing = false;

int namesRegistered() {
  int names = host.numRooms;
  for (int i = 1; i < connectionCount(); ++i) {
    if (connections[i].sock != 0 && connections[i].registered == 1) ++names;
  }
  return names;
}

}  // namespace

int advertisementBytes(int names) {
  return kHeaderBytes + kNeighbourBytes * neighbors + kNameBytes * names;
}

void checkAdvertisementRoom() {
  const int names = namesRegistered();
  const bool over = advertisementBytes(names) > kDatagramBytes;
  if (over == overflowing) return;
  overflowing = over;
  if (over) {
    fprintf(stderr,
            "warning: %d nicks and channels need %d bytes of advertisement, more than one "
            "datagram of %d holds with %d neighbours: the daemon refuses the rest, and those "
            "users and channels are reachable on this node only\n",
            names, advertisementBytes(names), kDatagramBytes, neighbors);
  } else {
    fprintf(stderr, "nicks and channels fit the daemon's advertisement again (%d)\n", names);
  }
}
