// Shortest paths from one node of a line, a ring and a grid of 8 and 32 nodes.
#include <benchmark/benchmark.h>

#include "topology.h"

namespace {

topology::Links shape(int kind, uint32_t nodes) {
  switch (kind) {
    case 0:
      return topology::line(nodes);
    case 1:
      return topology::ring(nodes);
    default:
      return nodes == 8 ? topology::grid(2, 4) : topology::grid(4, 8);
  }
}

// The first node: on a line the whole path lies on one side, the longest search there is.
void BM_calcRoutingTable(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(1));
  topology::load(shape(static_cast<int>(state.range(0)), nodes), 1);
  RTable table{};
  for (auto _ : state) {
    table.size = 0;
    calcRoutingTable(table, 1);
    benchmark::DoNotOptimize(table);
  }
  if (table.size != nodes) state.SkipWithError("not every node was reached");
}

// What the daemon does after each stored advertisement changes: routes, then the user table.
void BM_recomputeAfterAdvertisement(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(1));
  topology::load(shape(static_cast<int>(state.range(0)), nodes), 1);
  const Message far = host.LSA[host.lsaStored - 1];
  for (auto _ : state) {
    routingTable.size = 0;
    calcRoutingTable(routingTable, 1);
    updateEntries(far.nodeID, far);
    benchmark::DoNotOptimize(host.userTable);
  }
}

// kind 0 line, 1 ring, 2 grid
BENCHMARK(BM_calcRoutingTable)->ArgNames({"shape", "nodes"})->ArgsProduct({{0, 1, 2}, {8, 32}});
BENCHMARK(BM_recomputeAfterAdvertisement)
    ->ArgNames({"shape", "nodes"})
    ->ArgsProduct({{0, 1, 2}, {8, 32}});

}  // namespace
