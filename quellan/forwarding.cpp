#include "quellan.h"

bool forwardMessage(unsigned long /*nodeID*/, unsigned long /*origin*/, std::string_view /*sender*/,
                    std::string_view /*target*/, std::string_view /*text*/) {
  return false;
}

void handleForward(WordReader& /*words*/, int /*listNum*/) {}
