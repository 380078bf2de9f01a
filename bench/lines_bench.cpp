// The chat server's framing of one read that holds a 4 KB burst of IRC lines.
#include <benchmark/benchmark.h>

#include <string>

#include "lines.h"

namespace {

std::string burst(std::size_t lineLength) {
  std::string text;
  const std::string line = "PRIVMSG bob :" + std::string(lineLength - 15, 'x') + "\r\n";
  while (text.size() + line.size() <= 4096) text += line;
  return text;
}

void BM_cutLines(benchmark::State& state) {
  const std::string text = burst(static_cast<std::size_t>(state.range(0)));
  std::size_t lines = 0;
  for (auto _ : state) {
    LineBuffer held{};
    cutLines(held, text, [&lines](std::string_view line) {
      benchmark::DoNotOptimize(line.data());
      ++lines;
      return true;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
// Short chat lines and lines of the longest length a command can have.
BENCHMARK(BM_cutLines)->ArgName("line_bytes")->Arg(40)->Arg(200)->Arg(511);

}  // namespace
