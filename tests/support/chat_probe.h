// Probing a chat network until its routes are known, and checking that a message then arrives
// once and only once.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace harness {

// How long a recipient is watched for a second copy of a message.
constexpr Millis kNoDuplicate = 1500ms;

bool isProbe(const std::string& line);

// Sends probes from `from` to `target` until each of `recipients` has received one: the routes
// to them are then known everywhere. Each recipient is read for up to `probeWait` per round;
// gives up after `deadline`. Answers to the sender (401 while a route is missing) are read away.
bool probeUntilReached(LineClient& from, const std::string& target,
                       const std::vector<LineClient*>& recipients, Millis probeWait,
                       Millis deadline);

// Reads until `expected` arrives, passing over late probes; then it must not come again.
void expectExactlyOnce(LineClient& client, const std::string& expected, const std::string& who);

}  // namespace harness
