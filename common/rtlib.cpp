// The node's command line and configuration file. One source, two builds: the daemon's makes
// every check after the last option, the chat server's (RT_DAEMON_CHECKS 0) only the two timer
// warnings, since it takes its node ID and file as positional arguments.
#include "rtlib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RT_DAEMON_CHECKS
#define RT_DAEMON_CHECKS 1
#endif

namespace {

constexpr int kExitBadInput = 255;
constexpr int kConfigLineBuffer = 255;  // a longer line is read in pieces, each one a line
constexpr uint32_t kDefaultAdvertisementCycle = 30;
constexpr uint32_t kDefaultNeighborTimeout = 120;
constexpr uint32_t kDefaultRetransmissionTimeout = 3;
// No option sets it: `t` is unknown to the option parser and `g` is an unknown argument.
constexpr uint32_t kDefaultLsaTimeout = 120;

struct ParseState {
  const char* cmd;
  bool configGiven = false;
};

[[noreturn]] void refuse() {
  std::exit(kExitBadInput);
}

[[noreturn]] void refuseUnknown(const char* cmd, int letter) {
  std::fprintf(stderr, "%s: unknown argument -%c\n", cmd, letter);
  refuse();
}

// Converts one option argument. The value is stored before it is judged; text after a
// white-space character is not looked at.
void parse_long(const char* arg, unsigned long* value, const char* prefix, const char* varname) {
  char* end = nullptr;
  *value = std::strtoul(arg, &end, 0);
  if (*end == '\0' || std::isspace(static_cast<unsigned char>(*end))) return;
  if (prefix != nullptr && varname != nullptr) {
    std::fprintf(stderr, "%s: invalid %s = %s\n", prefix, varname, arg);
  }
  refuse();
}

uint32_t parseOptionValue(const char* cmd, const char* varname) {
  unsigned long value = 0;
  parse_long(optarg, &value, cmd, varname);
  return static_cast<uint32_t>(value);
}

void setDefaults(rt_args_t* args) {
  std::memset(args, 0, sizeof *args);
  args->nodeID = RT_NO_NODE_ID;
  args->advertisement_cycle_time = kDefaultAdvertisementCycle;
  args->neighbor_timeout = kDefaultNeighborTimeout;
  args->retransmission_timeout = kDefaultRetransmissionTimeout;
  args->lsa_timeout = kDefaultLsaTimeout;
}

// Every later check divides by the cycle time, so zero (also reached by wrapping) is refused
// here, before any of them runs.
uint32_t parseCycleTime(const char* cmd) {
  const uint32_t value = parseOptionValue(cmd, "advertisement_cycle_time");
  if (value == 0) {
    std::fprintf(stderr, "%s: invalid advertisement_cycle_time = %s\n", cmd, optarg);
    refuse();
  }
  return value;
}

void applyOption(int letter, rt_args_t* args, ParseState& state) {
  switch (letter) {
    case 'i':
      args->nodeID = parseOptionValue(state.cmd, "nodeID");
      break;
    case 'c':
      rt_parse_config_file(state.cmd, &args->config_file, optarg);
      state.configGiven = true;
      break;
    case 'a':
      args->advertisement_cycle_time = parseCycleTime(state.cmd);
      break;
    case 'n':
      args->neighbor_timeout = parseOptionValue(state.cmd, "neighbor_timeout");
      break;
    case 'r':
      args->retransmission_timeout = parseOptionValue(state.cmd, "route_timeout");
      break;
    case 'v':
      args->verbose = parseOptionValue(state.cmd, "verbose");
      break;
    case 'G':
      break;
    case '?':
      // The option parser has already named the letter or the missing argument.
      refuse();
    default:
      // V and S, and y, g, d and s once their argument is consumed.
      refuseUnknown(state.cmd, letter);
  }
}

void warnTimerMultiples(const char* cmd, const rt_args_t* args) {
  const unsigned long cycle = args->advertisement_cycle_time;
  if (args->neighbor_timeout % cycle != 0) {
    std::fprintf(stderr,
                 "%s: warning: neighbor_timeout (%lu) is not a multiple of "
                 "advertisement_cycle_time (%lu)\n",
                 cmd, static_cast<unsigned long>(args->neighbor_timeout), cycle);
  }
  if (args->lsa_timeout % cycle != 0) {
    std::fprintf(stderr,
                 "%s: warning: lsa_timeout (%lu) is not a multiple of advertisement_cycle_time "
                 "(%lu)\n",
                 cmd, static_cast<unsigned long>(args->lsa_timeout), cycle);
  }
}

bool fileListsNode(const rt_config_file_t& config, uint32_t nodeID) {
  for (int i = 0; i < config.size && i < RT_MAX_CONFIG_LINES; ++i) {
    if (config.entries[i].nodeID == nodeID) return true;
  }
  return false;
}

void checkAfterOptions(const rt_args_t* args, const ParseState& state) {
  if (RT_DAEMON_CHECKS && args->nodeID == RT_NO_NODE_ID) {
    std::fprintf(stderr, "%s: nodeID must be specified\n", state.cmd);
    refuse();
  }
  warnTimerMultiples(state.cmd, args);
  if (!RT_DAEMON_CHECKS) return;
  if (!state.configGiven) {
    // A refused start must not look like a clean one to whoever started the daemon.
    std::fprintf(stderr, "%s: you must specify a config_file\n", state.cmd);
    refuse();
  }
  if (args->config_file.size <= 1) {
    std::fprintf(stderr, "%s: warning: this node has no neighbors!\n", state.cmd);
  }
  if (!fileListsNode(args->config_file, args->nodeID)) {
    std::fprintf(stderr, "%s: this node's nodeID (%lu) wasn't in the config file!\n", state.cmd,
                 static_cast<unsigned long>(args->nodeID));
    refuse();
  }
}

[[noreturn]] void refuseConfigLine(std::FILE* file, const char* format, const char* cmd,
                                   const char* text) {
  std::fprintf(stderr, format, cmd, text);
  std::fclose(file);
  refuse();
}

void parseConfigLine(const char* cmd, std::FILE* file, const char* line, rt_config_entry_t* entry) {
  unsigned long nodeID = 0;
  char host[kConfigLineBuffer] = {};  // no field can be longer than the line holding it
  unsigned short routingPort = 0, localPort = 0, ircPort = 0;
  if (std::sscanf(line, "%lu %254s %hu %hu %hu", &nodeID, host, &routingPort, &localPort,
                  &ircPort) < 5) {
    refuseConfigLine(file, "%s: bad line in config_file: %s", cmd, line);
  }
  const hostent* resolved = gethostbyname(host);
  if (resolved == nullptr || resolved->h_addrtype != AF_INET ||
      resolved->h_addr_list[0] == nullptr) {
    refuseConfigLine(file, "%s: invalid hostname in config file = %s\n", cmd, host);
  }
  in_addr address;
  std::memcpy(&address, resolved->h_addr_list[0], sizeof address);
  entry->nodeID = static_cast<uint32_t>(nodeID);
  entry->ipaddr = ntohl(address.s_addr);
  entry->routing_port = routingPort;
  entry->local_port = localPort;
  entry->irc_port = ircPort;
}

}  // namespace

void rt_parse_config_file(const char* cmd, rt_config_file_t* config, const char* filename) {
  std::FILE* file = std::fopen(filename, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "%s: can't open config_file = %s: ", cmd, filename);
    std::perror("");
    refuse();
  }
  config->size = 0;
  char line[kConfigLineBuffer];
  // Empty lines count toward the limit too.
  for (int read = 0; read < RT_MAX_CONFIG_LINES; ++read) {
    if (std::fgets(line, sizeof line, file) == nullptr) break;
    if (line[0] == '\n') continue;
    parseConfigLine(cmd, file, line, &config->entries[config->size]);
    ++config->size;
  }
  if (std::fgetc(file) != EOF) {
    std::fclose(file);
    std::fprintf(stderr, "%s: too many lines in config_file (max = %d)\n", cmd,
                 RT_MAX_CONFIG_LINES);
    refuse();
  }
  std::fclose(file);
}

void rt_parse_command_line(rt_args_t* args, int argc, const char** argv) {
  setDefaults(args);
  const int firstIndex = optind;
  ParseState state{argv[0]};
  // glibc starts a fresh scan, forgetting any earlier one, when the index is 0.
  optind = 0;
  // getopt permutes the vector of pointers; the strings themselves are not written.
  char* const* vector = const_cast<char* const*>(argv);
  for (int letter; (letter = getopt(argc, vector, _rt_optstring)) != -1;) {
    applyOption(letter, args, state);
  }
  checkAfterOptions(args, state);
  optind = firstIndex;
}

void rt_init(int, char**) {}
