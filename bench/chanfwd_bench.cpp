// Channel forwarding for 32 nodes: the first NEXTHOPS for a channel after the store changed
// builds the entries of every source at once.
#include <benchmark/benchmark.h>

#include "topology.h"

namespace {

// kind 0 line, 1 ring, 2 grid; every node has the channel, the worst case for the build.
void BM_buildChanTable(benchmark::State& state) {
  const auto links = state.range(0) == 0   ? topology::line(32)
                     : state.range(0) == 1 ? topology::ring(32)
                                           : topology::grid(4, 8);
  topology::load(links, 1, {"#bench"});
  for (auto _ : state) {
    host.chanTable.size = 0;
    buildChanTable("#bench");
    benchmark::DoNotOptimize(host.chanTable.size);
  }
  if (host.chanTable.size != 32) state.SkipWithError("one entry per source expected");
}
BENCHMARK(BM_buildChanTable)->ArgName("shape")->DenseRange(0, 2);

}  // namespace
