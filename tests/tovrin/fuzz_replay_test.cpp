// Every input kept for the daemon's fuzz targets, the seeds and the inputs that once crashed it,
// replayed through the same drivers: whatever made a program fail must keep passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/tovrin_driver.h"

namespace {

using Driver = void (*)(const uint8_t*, size_t);

std::vector<std::filesystem::path> inputsOf(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(SOURCE_DIR) / "fuzz" / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  return files;
}

void replay(const std::string& target, Driver drive) {
  const auto files = inputsOf(target);
  ASSERT_FALSE(files.empty()) << "no kept inputs for " << target;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    drive(bytes.data(), bytes.size());
  }
}

TEST(FuzzReplay, DatagramInputsPassTheReceivePath) {
  replay("tovrin_datagrams", tovrin_driver::feedDatagrams);
}

TEST(FuzzReplay, ControlInputsPassTheCommandHandler) {
  replay("tovrin_control", tovrin_driver::feedControl);
}

}  // namespace
