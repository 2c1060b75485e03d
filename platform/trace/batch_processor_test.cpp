#include "platform/trace/batch_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::trace {
namespace {

using namespace std::chrono_literals;

SpanData Named(int i) {
  SpanData s;
  s.name = std::to_string(i);
  return s;
}

using Batches = std::vector<std::vector<std::string>>;

// The names of every batch an exporter was given; outlives the exporter,
// which the processor frees at shutdown.
class Received {
 public:
  void Add(const std::vector<SpanData>& batch) {
    std::lock_guard lock(mu_);
    auto& names = batches_.emplace_back();
    for (const auto& s : batch) {
      names.push_back(s.name);
    }
    changed_.notify_all();
  }
  // The batches once `spans` spans in all have arrived, or after a long
  // while, whatever arrived by then.
  Batches WaitFor(size_t spans) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] {
      size_t n = 0;
      for (const auto& b : batches_) {
        n += b.size();
      }
      return n >= spans;
    });
    return batches_;
  }
  Batches batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Batches batches_;
};

class RecordingExporter : public Exporter {
 public:
  explicit RecordingExporter(std::shared_ptr<Received> to) : to_(std::move(to)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    to_->Add(batch);
    return OkError();
  }

 private:
  std::shared_ptr<Received> to_;
};

TEST(BatchProcessorTest, ExportsFullBatchesAtOnceAndTheRestOnFlushOrShutdown) {
  auto r = std::make_shared<Received>();
  BatchProcessor bp(std::make_unique<RecordingExporter>(r),
                    {.max_queue = 100, .max_batch = 3, .interval = std::chrono::hours(1)});
  for (int i = 0; i < 7; ++i) {
    bp.OnEnd(Named(i));
  }
  // Whenever the exporting thread wakes, a partial batch waits for the
  // interval, which is far off.
  EXPECT_EQ(r->WaitFor(6), (Batches{{"0", "1", "2"}, {"3", "4", "5"}}));
  bp.ForceFlush();
  EXPECT_EQ(r->batches(), (Batches{{"0", "1", "2"}, {"3", "4", "5"}, {"6"}}));
  bp.ForceFlush();  // nothing queued: no empty batch
  bp.OnEnd(Named(7));
  bp.OnEnd(Named(8));
  bp.Shutdown();
  EXPECT_EQ(r->batches(), (Batches{{"0", "1", "2"}, {"3", "4", "5"}, {"6"}, {"7", "8"}}));
  bp.ForceFlush();  // after shutdown: returns at once
  EXPECT_EQ(bp.Dropped(), 0u);
}

TEST(BatchProcessorTest, PartialBatchLeavesWhenTheIntervalPasses) {
  auto r = std::make_shared<Received>();
  BatchProcessor bp(std::make_unique<RecordingExporter>(r), {.max_queue = 100, .max_batch = 512, .interval = 20ms});
  bp.OnEnd(Named(0));
  EXPECT_EQ(r->WaitFor(1), (Batches{{"0"}}));
}

// An exporter that blocks until released, standing for a hung collector.
class GateExporter : public Exporter {
 public:
  Error Export(const std::vector<SpanData>& batch) override {
    std::unique_lock lock(mu_);
    ++calls_;
    entered_.notify_all();
    open_.wait(lock, [&] { return released_; });
    exported_ += batch.size();
    return OkError();
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return calls_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    open_.notify_all();
  }
  size_t exported() {
    std::lock_guard lock(mu_);
    return exported_;
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_, open_;
  int calls_ = 0;
  bool released_ = false;
  size_t exported_ = 0;
};

TEST(BatchProcessorTest, HungExporterDropsInsteadOfBlockingOrGrowing) {
  auto gate = std::make_unique<GateExporter>();
  GateExporter* g = gate.get();
  BatchProcessor bp(std::move(gate), {.max_queue = 4, .max_batch = 2, .interval = std::chrono::hours(1)});
  bp.OnEnd(SpanData{});
  bp.OnEnd(SpanData{});
  g->WaitEntered();  // the first batch is now stuck in the exporter
  for (int i = 0; i < 10; ++i) {
    bp.OnEnd(SpanData{});
  }
  EXPECT_EQ(bp.Dropped(), 6u);
  g->Release();
  bp.ForceFlush();
  EXPECT_EQ(g->exported(), 6u);
  bp.Shutdown();
  bp.OnEnd(SpanData{});
  EXPECT_EQ(bp.Dropped(), 7u);
}

}  // namespace
}  // namespace platform::trace
