#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/trace/exporter.h"
#include "platform/trace/span_data.h"

namespace platform::trace {

// Queues finished spans and exports them in batches on a thread of its own.
// The queue is bounded: when the exporter is slow or down, new spans are
// dropped and counted instead of blocking or growing memory.
class BatchProcessor {
 public:
  struct Options {
    size_t max_queue = 2048;
    size_t max_batch = 512;
    std::chrono::milliseconds interval{5000};
  };
  BatchProcessor(std::unique_ptr<Exporter> exporter, Options opts);
  ~BatchProcessor();

  void OnEnd(SpanData span);
  void ForceFlush();
  // Exports what is queued and stops; later spans are dropped.
  void Shutdown();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::unique_ptr<Exporter> exporter_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool running_ = true;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace platform::trace
