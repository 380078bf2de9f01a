/*
 * Helpers that first make chat routes known by sending numbered probe messages, then check that a
 * real message reaches a client exactly once. Probes are recognised by the text " :probe " in a
 * line, so late ones can be passed over.
 */
#include "chat_probe.h"

#include <gtest/gtest.h>

namespace harness {

bool isProbe(const std::string& line) {
  return line.find(" :probe ") != std::string::npos;
}

bool probeUntilReached(LineClient& from, const std::string& target,
                       const std::vector<LineClient*>& recipients, Millis probeWait,
                       Millis deadline) {
  std::vector<bool> reached(recipients.size(), false);
  int round = 0;
  return waitFor(
      [&] {
        from.sendLine("PRIVMSG " + target + " :probe " + std::to_string(++round));
        bool all = true;
        for (std::size_t i = 0; i < recipients.size(); ++i) {
          // A recipient once reached is not read again in later rounds; otherwise its lines are
          // read and dropped until a probe arrives or probeWait passes in silence.
          while (!reached[i]) {
            const auto line = recipients[i]->readLine(probeWait);
            if (!line) break;
            reached[i] = isProbe(*line);
          }
          all = all && reached[i];
        }
        while (from.readLine(10ms)) {
        }
        return all;
      },
      deadline);
}

void expectExactlyOnce(LineClient& client, const std::string& expected, const std::string& who) {
  bool got = false;
  while (!got) {
    const auto line = client.readLine(5000ms);
    ASSERT_TRUE(line) << who << " never got: " << expected;
    if (isProbe(*line)) continue;
    ASSERT_EQ(*line, expected) << who;
    got = true;
  }
  for (auto line = client.readLine(kNoDuplicate); line; line = client.readLine(kNoDuplicate)) {
    EXPECT_NE(*line, expected) << who << " got the message twice";
  }
}

}  // namespace harness
