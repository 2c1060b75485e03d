#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/shedding/shedder.h"

namespace platform::shedding {
namespace {

// The common case: a cool CPU, one decision and one completion per request.
void BM_AllowPassCool(benchmark::State& state) {
  static Shedder shedder(Options{.cpu_threshold = 900, .cpu = [] { return int64_t{300}; }});
  for (auto _ : state) {
    bool ok = shedder.Allow();
    benchmark::DoNotOptimize(ok);
    shedder.Pass(std::chrono::microseconds(1500));
  }
}
BENCHMARK(BM_AllowPassCool)->ThreadRange(1, 2);

// A hot CPU: every decision merges the window.
void BM_AllowPassHot(benchmark::State& state) {
  static Shedder shedder(Options{.cpu_threshold = 900, .cpu = [] { return int64_t{950}; }});
  for (auto _ : state) {
    DropInfo info;
    if (shedder.Allow(&info)) shedder.Pass(std::chrono::microseconds(1500));
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_AllowPassHot)->ThreadRange(1, 2);

}  // namespace
}  // namespace platform::shedding

BENCHMARK_MAIN();
