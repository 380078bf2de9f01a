#include "quellan.h"

messageQueue msgQueue{};

void handlePrivmsg(WordReader& /*words*/, int /*listNum*/) {}

void handleDaemonAnswer(std::string_view /*line*/) {}

bool queueRequest(int /*listNum*/, std::string_view /*target*/, std::string_view /*text*/,
                  std::string_view /*sender*/, std::string_view /*origin*/) {
  return false;
}

void failWaitingRequests() {}
