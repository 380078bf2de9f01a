#include "tovrin.h"

std::array<tcpClient, kMaxControlSlots> connections{};
int32_t tcpIndex = 0;

void buildConnectionList() {}
void readSockets() {}
void addConnection() {}
void recvData(int32_t) {}
int sendData(int32_t, std::string_view) { return 0; }
void resetConnection(int32_t) {}
int shift(char*, const char*) { return 0; }
