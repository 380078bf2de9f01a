// Node configuration: the command line and the node's configuration file, shared by the routing
// daemon and the chat server, plus the pass-through datagram calls the daemon sends through.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int RT_MAX_CONFIG_LINES = 32;          // node lines a configuration file may hold
constexpr uint32_t RT_NO_NODE_ID = 4294967295u;  // nodeID before -i is seen
constexpr const char* _rt_optstring = "VSi:c:G:y:a:n:r:g:d:v:s:";

typedef struct rt_config_entry_s {
  uint32_t nodeID;
  uint32_t ipaddr;  // host byte order
  uint16_t routing_port;
  uint16_t local_port;
  uint16_t irc_port;
} rt_config_entry_t;

typedef struct rt_config_file_s {
  int size;
  rt_config_entry_t entries[RT_MAX_CONFIG_LINES];
} rt_config_file_t;

typedef struct rt_args_s {
  uint32_t nodeID;
  rt_config_file_t config_file;
  uint32_t advertisement_cycle_time;
  uint32_t neighbor_timeout;
  uint32_t retransmission_timeout;
  uint32_t lsa_timeout;
  uint32_t verbose;
} rt_args_t;

// Each ends the program with a message on standard error when its input is bad.
void rt_parse_command_line(rt_args_t* args, int argc, const char** argv);
void rt_parse_config_file(const char* cmd, rt_config_file_t* config, const char* filename);
void rt_init(int argc, char** argv);

ssize_t rt_sendto(int s, const void* msg, size_t len, int flags, const struct sockaddr* to,
                  socklen_t tolen);
ssize_t rt_recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from,
                    socklen_t* fromlen);
