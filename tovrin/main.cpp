// tovrin, the routing daemon of one node: see tovrin.h for the map of its files.
#include "tovrin.h"

int main(int argc, char** argv) {
  rt_parse_command_line(&argList, argc, const_cast<const char**>(argv));
  beginServer();
}
