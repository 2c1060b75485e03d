// Every request passes up to three breakers (HTTP route, RPC client, SQL), all
// threads of a route sharing one: the cost of a guarded call and of looking a
// breaker up by name, alone and with both cores contending.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/breaker/breaker.h"

namespace {

namespace breaker = platform::breaker;

void BM_AllowMarkSuccess(benchmark::State& state) {
  static breaker::Breaker shared("bench-route");
  for (auto _ : state) {
    if (shared.Allow()) {
      shared.MarkSuccess();
    } else {
      state.SkipWithError("a healthy breaker refused a call");
      break;
    }
  }
}
BENCHMARK(BM_AllowMarkSuccess)->Threads(1)->Threads(2)->UseRealTime();

void BM_RegistryGet(benchmark::State& state) {
  const std::string name = "GET /get-actions";
  for (auto _ : state) {
    benchmark::DoNotOptimize(breaker::Registry::Default().Get(name));
  }
}
BENCHMARK(BM_RegistryGet)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
