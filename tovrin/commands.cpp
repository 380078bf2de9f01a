#include "tovrin.h"

std::vector<chanlist> channelList;

void parseCmd(std::string_view, int32_t) {}
void sendOK(int32_t) {}
int addUser(std::string_view) { return 0; }
int addChannel(std::string_view) { return 0; }
int removeUser(std::string_view) { return 0; }
int removeChannel(std::string_view) { return 0; }
int checkNick(std::string_view) { return 1; }
int checkChannel(std::string_view) { return 1; }
void buildChannelList() {}
int inList(std::string_view) { return 0; }
