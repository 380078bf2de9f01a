// A chat server without its loop: client entries and the daemon link are socketpairs whose far
// ends the test reads, and commands go straight to parseCmd.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quellan.h"

class ChatFixture : public ::testing::Test {
 protected:
  static constexpr const char* kServer = "srv";

  void SetUp() override {
    clearServer();
    setField(host.hostName, kServer);
    attach(0);
    setField(connections[0].nick, kDaemonNick);
  }

  void TearDown() override {
    closeAll();
    clearServer();
  }

  // Tables for `clients` client entries instead of the default four; entry 0 attached again.
  void useCapacity(int clients) {
    closeAll();
    serverOptions.maxClients = clients;
    sizeTables(clients);
    far_.assign(static_cast<std::size_t>(clients) + 1, -1);
    attach(0);
    setField(connections[0].nick, kDaemonNick);
  }

  // Gives entry `entry` a connection as accepted from `address`.
  void attach(int entry, const std::string& address = "127.0.0.1") {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    if (connections[entry].sock != 0) close(connections[entry].sock);
    if (far_[entry] >= 0) close(far_[entry]);
    connections[entry] = ircClient{};
    connections[entry].sock = ends[0];
    setField(connections[entry].ipAddr, address);
    far_[entry] = ends[1];
  }

  void say(int entry, std::string line) { parseCmd(line, entry); }

  // What the client of `entry` writes in one go, read by the server in one read.
  void feed(int entry, std::string_view bytes) {
    ASSERT_EQ(write(far_[entry], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    recvData(entry);
  }

  // The client of `entry` goes away.
  void hangUp(int entry) {
    close(far_[entry]);
    far_[entry] = -1;
  }

  // Every line sent to `entry` so far, without CR LF.
  std::vector<std::string> linesTo(int entry) {
    std::string bytes;
    if (far_[entry] < 0) return {};
    char chunk[4096];
    for (;;) {
      const ssize_t got = recv(far_[entry], chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = bytes.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
      lines.push_back(bytes.substr(begin, end - begin));
    }
    EXPECT_EQ(begin, bytes.size()) << "a line without CR LF: " << bytes.substr(begin);
    return lines;
  }

  // True if the entry's far end sees the connection closed.
  bool closedFor(int entry) {
    if (far_[entry] < 0) return true;
    char byte;
    return recv(far_[entry], &byte, 1, MSG_DONTWAIT) == 0;
  }

  // A registered client named `nick` on `entry`; what registration sent is read away.
  void registerClient(int entry, const std::string& nick, const std::string& user = "user") {
    attach(entry);
    say(entry, "NICK " + nick);
    say(entry, "USER " + user + " host server :Real " + nick);
    ASSERT_EQ(connections[entry].registered, 1);
    linesTo(entry);
    linesTo(0);
  }

  // Room slots 1 to numRooms as "name:member,member".
  static std::vector<std::string> roomTable() {
    std::vector<std::string> table;
    for (int r = 1; r <= host.numRooms; ++r) {
      std::string row(fieldView(rooms[r].name));
      row += ':';
      for (int m = 0; m < rooms[r].numUsers; ++m) {
        if (m > 0) row += ',';
        row += fieldView(rooms[r].users[m]);
      }
      table.push_back(row);
    }
    return table;
  }

 private:
  void closeAll() {
    for (ircClient& entry : connections) {
      if (entry.sock != 0) close(entry.sock);
      entry.sock = 0;
    }
    for (int& end : far_) {
      if (end >= 0) close(end);
      end = -1;
    }
  }

  static void clearServer() {
    serverOptions = ServerOptions{};
    sizeTables(kDefaultClients);
    host = hostInfo{};
    msgQueue.head = 0;
    msgQueue.tail = 0;
    argList = rt_args_t{};
  }

  std::vector<int> far_ = std::vector<int>(kDefaultClients + 1, -1);
};

using Lines = std::vector<std::string>;
