#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/log/encode.h"
#include "platform/log/log.h"
#include "platform/log/test_util.h"

namespace platform::logx {
namespace {

// Entries per second into access.log, as request threads see them: the
// encoding and the hand-off to the writer thread. Entries that find the queue
// full are dropped and counted.
void BM_FileEntries(benchmark::State& state) {
  static testing::TempDir* dir = nullptr;
  static int64_t dropped = 0;
  if (state.thread_index() == 0) {
    dir = new testing::TempDir;
    LogConf conf;
    conf.Mode = "file";
    conf.Path = dir->path().string();
    conf.Encoding = state.range(0) == 0 ? "json" : "plain";
    if (!SetUp(conf).ok()) {
      state.SkipWithError("set-up failed");
    }
    dropped = DroppedEntries();
  }
  auto ctx = Context::Background();
  Extras extras{3.5, {{"method", "POST"}, {"path", "/add-actions"}}};
  for (auto _ : state) {
    InfoWith(ctx, "request served: subject 42 did update-actions on object 7", extras);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Flush();
    state.counters["dropped"] = static_cast<double>(DroppedEntries() - dropped);
    Close();
    delete dir;
  }
}
BENCHMARK(BM_FileEntries)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

// The same with the writer keeping up: every entry reaches the file.
void BM_FileEntriesWritten(benchmark::State& state) {
  testing::TempDir dir;
  LogConf conf;
  conf.Mode = "file";
  conf.Path = dir.path().string();
  if (!SetUp(conf).ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  int64_t dropped = DroppedEntries();
  int64_t n = 0;
  for (auto _ : state) {
    Info("request served: subject 42 did update-actions on object 7");
    if (++n % 10000 == 0) {
      Flush();
    }
  }
  Flush();
  state.counters["dropped"] = static_cast<double>(DroppedEntries() - dropped);
  state.SetItemsProcessed(state.iterations());
  Close();
}
BENCHMARK(BM_FileEntriesWritten)->UseRealTime();

// Encoding alone, without the hand-off.
void BM_EncodeJson(benchmark::State& state) {
  TimeLayout layout(TimeLayout::kDefault);
  Encoder encoder{&layout, true, false};
  Extras extras{3.5, {{"method", "POST"}, {"path", "/add-actions"}}};
  Entry e;
  e.content = "request served: subject 42 did update-actions on object 7";
  e.file = __FILE__;
  e.line = __LINE__;
  e.extras = &extras;
  std::string line;
  for (auto _ : state) {
    line.clear();
    e.time = Now();
    encoder.Encode(line, e);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeJson);

}  // namespace
}  // namespace platform::logx

BENCHMARK_MAIN();
