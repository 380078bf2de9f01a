#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "quellan.h"
#include "replies.h"

namespace {

uint64_t lastSerial = 0;

bool isEntry(int listNum) {
  return listNum >= 0 && listNum < connectionCount();
}

int freeClientEntry() {
  // Entry 0 belongs to the daemon link, also while that link is down.
  for (int i = 1; i < connectionCount(); ++i) {
    if (connections[i].sock == 0) return i;
  }
  return -1;
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    perror("fcntl error");
    exit(1);
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("another fcntl error");
    exit(1);
  }
}

void clearClientFields(ircClient& entry) {
  entry.buffer.fill('\0');
  entry.nick.fill('\0');
  entry.userName.fill('\0');
  entry.hostName.fill('\0');
  entry.realName.fill('\0');
  entry.serverName.fill('\0');
  entry.channel.fill('\0');
  entry.registered = 0;
}

// A connection turned away may be a neighbour's FORWARD, whose message is then lost, so it is
// always reported; at most once a second, since a burst of connections would repeat it.
void reportTurnedAway(const char* address) {
  static time_t lastReport = 0;
  static unsigned long unreported = 0;
  const time_t now = time(nullptr);
  if (now == lastReport) {
    ++unreported;
    return;
  }
  fprintf(stderr, "connection from %s turned away: all %d client entries are taken", address,
          connectionCount() - 1);
  if (unreported > 0) fprintf(stderr, " (%lu more turned away since the last report)", unreported);
  fputc('\n', stderr);
  lastReport = now;
  unreported = 0;
}

}  // namespace

void dropInput(int listNum, std::string_view reason) {
  if (argList.verbose == 1) {
    fprintf(stderr, "dropped input of connection %d: %.*s\n", listNum,
            static_cast<int>(reason.size()), reason.data());
  }
}

void addConnection() {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  const int fd = accept(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (fd < 0) {
    // A connection that went away before it was accepted, or a lack of descriptors, must not
    // take the server down with it.
    perror("addConnection failure");
    return;
  }
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
  const int slot = freeClientEntry();
  if (slot == -1) {
    // Kept open, it would hold a descriptor for nothing: it is never served.
    close(fd);
    reportTurnedAway(address);
    return;
  }
  setNonBlocking(fd);

  ircClient& entry = connections[slot];
  clearClientFields(entry);
  entry.sock = fd;
  entry.serial = ++lastSerial;
  setField(entry.ipAddr, address);
}

void recvData(int listNum) {
  if (!isEntry(listNum) || connections[listNum].sock == 0) return;
  ircClient& entry = connections[listNum];
  char data[kLineBufferSize + 1] = {};
  const ssize_t got = read(entry.sock, data, kLineBufferSize);
  if (got <= 0) {
    // Closed first, so that what the reset sends to this entry goes nowhere.
    close(entry.sock);
    entry.sock = 0;
    resetConnection(listNum);
    return;
  }
  cutLines(entry.buffer, std::string_view(data, static_cast<std::size_t>(got)),
           [listNum](std::string_view line) { return parseCmd(line, listNum); });
  fflush(stdout);
}

int sendData(int listNum, std::string_view theData) {
  if (!isEntry(listNum) || connections[listNum].sock == 0) return 0;
  return sendLine(connections[listNum].sock, theData) ? 1 : 0;
}

void resetConnection(int listNum) {
  if (!isEntry(listNum)) return;
  ircClient& entry = connections[listNum];
  // Copied: removeFromChan and the daemon line read the nick while the entry changes.
  const Text nick = [&] {
    Text copy{};
    setField(copy, fieldView(entry.nick));
    return copy;
  }();
  if (!fieldView(nick).empty()) {
    sendData(0, formatReply(control::kRemoveUser, {fieldView(nick)}));
    removeFromChan(fieldView(nick));
  }
  if (entry.sock != 0) close(entry.sock);
  entry.sock = 0;
  clearClientFields(entry);
}

int shift(char* buf, const char* token) {
  if (buf == nullptr || token == nullptr || *token == '\0') return 0;
  int copied = 0;
  do {
    buf[copied] = token[copied];
  } while (token[copied++] != '\0');
  return copied;
}
