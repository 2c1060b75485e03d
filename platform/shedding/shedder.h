#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/mutex.h"

// Adaptive load shedder: while the CPU is hot it drops requests once both the
// number of requests in flight and its moving average exceed the capacity
// estimated from recent throughput and response times.
namespace platform::shedding {

struct Options {
  // Thousandths of full CPU use above which the process counts as overloaded.
  int64_t cpu_threshold = 900;
  // CPU use in thousandths (a moving average); empty means never overloaded.
  std::function<int64_t()> cpu;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds bucket{100};
  int buckets = 50;
  // After a drop, requests keep being judged as overloaded while the CPU was
  // last seen hot less than this long ago.
  std::chrono::milliseconds cool_off{1000};
};

// The figures behind a decision to drop.
struct DropInfo {
  int64_t cpu = 0;
  int64_t max_pass = 0;
  double min_rt = 0;  // milliseconds
  bool hot = false;
  int64_t flying = 0;
  double avg_flying = 0;
};

// "dropreq, cpu: ..., maxPass: ..., ..." as logged and reported on a drop.
std::string FormatDrop(const DropInfo& info);

class Shedder {
 public:
  explicit Shedder(Options opts);
  Shedder(const Shedder&) = delete;
  Shedder& operator=(const Shedder&) = delete;

  // True when the request may go ahead; it is then in flight until Pass or
  // Fail. False when it must be dropped; `info` (if given) says why.
  bool Allow(DropInfo* info = nullptr);
  // An admitted request completed after `rt`: it leaves the flight and its
  // response time enters the window.
  void Pass(Clock::duration rt);
  // An admitted request was turned away further in: it leaves the flight only.
  void Fail();

  int64_t Flying() const { return flying_.load(std::memory_order_relaxed); }
  double AvgFlying() const { return avg_flying_.load(std::memory_order_relaxed); }
  // Most requests completed in one finished bucket of the window (at least 1).
  int64_t MaxPass() const;
  // Shortest average response time (ms) of a finished bucket; 1000 without data.
  double MinRt() const;
  // max(1, MaxPass x buckets per second x MinRt in seconds).
  int64_t MaxFlight() const;

 private:
  // Completions are spread over a few shards so that concurrent requests of
  // different routes rarely meet on one lock; readers merge the shards, which
  // only happens while the CPU is hot.
  static constexpr int kShards = 8;
  struct Slot {
    int64_t epoch = -1;
    int64_t count = 0;
    int64_t sum_ms = 0;
  };
  struct alignas(64) Shard {
    platform::Mutex mu;
    std::vector<Slot> slots ABSL_GUARDED_BY(mu);
  };
  struct Figures {
    int64_t max_pass;
    double min_rt;
  };

  int64_t EpochOf(Clock::time_point t) const;
  Figures Reduce() const;
  int64_t Capacity(const Figures& f) const;
  void Leave();
  bool StillHot(Clock::time_point now);

  Options opts_;
  Clock::time_point origin_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<int64_t> flying_{0};
  std::atomic<double> avg_flying_{0};
  std::atomic<bool> dropped_recently_{false};
  std::atomic<int64_t> last_hot_ns_{0};  // since origin_; 0: never hot
};

}  // namespace platform::shedding
