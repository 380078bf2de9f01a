// quellan: the chat server of a node. It connects to its node's routing daemon, accepts IRC
// clients on its IRC port and carries their messages to other nodes' chat servers. The map of
// its files is at the top of quellan.h.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quellan.h"

rt_config_entry_t* init_node(int argc, char** argv) {
  if (argc < 3) {
    printf("%s <nodeID> <config file>\n", argv[0]);
    // Starting without a node is a failure, and must read as one to whoever started it.
    exit(255);
  }
  curr_nodeID = static_cast<uint32_t>(strtol(argv[1], nullptr, 10));
  rt_parse_config_file(argv[0], &curr_node_config_file, argv[2]);

  neighbors = 0;
  for (int i = 0; i < curr_node_config_file.size && i < RT_MAX_CONFIG_LINES; ++i) {
    rt_config_entry_t& entry = curr_node_config_file.entries[i];
    if (entry.nodeID == curr_nodeID) {
      curr_node_config_entry = &entry;
    } else {
      neighborNodes[neighbors++] = &entry;
    }
  }
  if (curr_node_config_entry == nullptr) {
    printf("Invalid NodeID\n");
    exit(1);
  }
  return curr_node_config_entry;
}

int main(int argc, char** argv) {
  // Taken out first: the positional node ID and file, and the options of the configuration
  // library, then read exactly as without them.
  std::string error;
  if (!takeServerOptions(argc, argv, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(255);
  }
  init_node(argc, argv);
  rt_parse_command_line(&argList, argc, const_cast<const char**>(argv));
  if (argList.verbose == 1) {
    printf("I am node %lu and I listen on port %d for new users\n",
           static_cast<unsigned long>(curr_nodeID), curr_node_config_entry->irc_port);
  }
  beginServer();
}
