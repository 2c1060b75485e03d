#include <benchmark/benchmark.h>

#include "platform/discov/p2c.h"

namespace platform::discov {
namespace {

// Picks per second with `range(0)` ready connections; each pick is ended at
// once with a small latency, as a call would.
void BM_P2cPick(benchmark::State& state) {
  P2cOptions options = DefaultP2cOptions();
  options.stat = [](std::string_view) {};
  P2c p2c(options);
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> ready;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ready.emplace_back("10.0.0." + std::to_string(i) + ":9000", nullptr);
  }
  p2c.Reset(ready);
  for (auto _ : state) {
    P2cChoice c = p2c.Pick();
    benchmark::DoNotOptimize(c.node().address.data());
    c.Done(0, 200'000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P2cPick)->Arg(2)->Arg(32);
BENCHMARK(BM_P2cPick)->Arg(2)->Arg(32)->Threads(2);

}  // namespace
}  // namespace platform::discov

BENCHMARK_MAIN();
