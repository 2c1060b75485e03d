#include <benchmark/benchmark.h>

#include "platform/metrics/metrics.h"

namespace platform::metrics {
namespace {

std::shared_ptr<HistogramVec> Histogram() {
  static auto h = [] {
    Enable();
    return NewHistogramVec(
        VecOpts{"bench", "", "duration_ms", "h", {"path", "method"}, {5, 10, 25, 50, 100, 250, 500, 1000}});
  }();
  return h;
}

// All threads update one series: the contended hot path of a busy route.
void BM_ObserveSameSeries(benchmark::State& state) {
  auto h = Histogram();
  double v = state.thread_index();
  for (auto _ : state) {
    h->Observe(v, {"/get-actions", "GET"});
    v = v > 900 ? 0 : v + 7;
  }
}
BENCHMARK(BM_ObserveSameSeries)->ThreadRange(1, 8)->UseRealTime();

// Each thread updates a series of its own (different routes).
void BM_ObserveOwnSeries(benchmark::State& state) {
  auto h = Histogram();
  std::string path = "/route-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    h->Observe(42, {path, "POST"});
  }
}
BENCHMARK(BM_ObserveOwnSeries)->ThreadRange(1, 8)->UseRealTime();

void BM_CounterInc(benchmark::State& state) {
  static auto c = [] {
    Enable();
    return NewCounterVec(VecOpts{"bench", "", "code_total", "h", {"path", "code"}, {}});
  }();
  for (auto _ : state) {
    c->Inc({"/add-actions", "200"});
  }
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace platform::metrics

BENCHMARK_MAIN();
