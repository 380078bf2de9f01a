// Every input kept for the chat server's fuzz target, the seeds and the inputs that once crashed
// it, replayed through the same driver: whatever made the server fail must keep passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/quellan_driver.h"

namespace {

TEST(FuzzReplay, CommandInputsPassTheFramingAndHandlers) {
  size_t replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = std::filesystem::path(SOURCE_DIR) / "fuzz" / kind / "quellan_commands";
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      quellan_driver::feedCommands(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
