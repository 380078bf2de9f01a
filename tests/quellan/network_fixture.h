// A chat server without its loop, placed in a network of loopback nodes: node 1 is this server,
// the others are its configured neighbours, whose chat servers a test may stand in for with a
// harness::LineServer on their IRC ports.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "harness.h"

class NetworkFixture : public ChatFixture {
 protected:
  static constexpr uint32_t kSelf = 1;

  NetworkFixture() : net_({kSelf, 2, 3, 4}) {}

  void SetUp() override {
    ChatFixture::SetUp();
    clearQueue();
    curr_nodeID = kSelf;
    curr_node_config_file = rt_config_file_t{};
    neighborNodes.fill(nullptr);
    neighbors = 0;
    for (const uint32_t id : {kSelf, 2u, 3u, 4u}) {
      const harness::NodeSpec& planned = net_.node(id);
      rt_config_entry_t& entry = curr_node_config_file.entries[curr_node_config_file.size++];
      in_addr address{};
      inet_pton(AF_INET, planned.host.c_str(), &address);
      entry = rt_config_entry_t{id, ntohl(address.s_addr), planned.routing_port, planned.local_port,
                                planned.irc_port};
      if (id == kSelf) {
        curr_node_config_entry = &entry;
      } else {
        neighborNodes[neighbors++] = &entry;
      }
    }
  }

  void TearDown() override {
    ChatFixture::TearDown();
    clearQueue();
    curr_node_config_entry = nullptr;
    neighborNodes.fill(nullptr);
    neighbors = 0;
  }

  const harness::NodeSpec& node(uint32_t id) const { return net_.node(id); }

  // A connection on `entry` that comes from node `id`'s address, as a neighbour's forward does.
  void attachFromNode(int entry, uint32_t id) { attach(entry, node(id).host); }

  static int waiting() {
    int count = 0;
    for (int slot = 0; slot < kQueueSlots; ++slot) count += msgQueue.pending[slot] > 0 ? 1 : 0;
    return count;
  }

  static void clearQueue() {
    msgQueue.head = 0;
    msgQueue.tail = 0;
    msgQueue.client.fill(0);
    msgQueue.clientSerial.fill(0);
    msgQueue.pending.fill(0);
    for (auto& fields : msgQueue.msg) {
      for (auto& field : fields) field.fill('\0');
    }
  }

  static std::string field(int slot, RequestField which) {
    return std::string(fieldView(msgQueue.msg[slot][which]));
  }

 private:
  harness::TestNetwork net_;
};
