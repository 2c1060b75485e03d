/*
 * Admits or drops requests by comparing the number in flight with a capacity estimated from recent
 * completions. Allow merges the sharded window through Reduce and Capacity only while the CPU
 * reading is above the threshold or a recent drop keeps it hot. Pass and Fail take an admitted
 * request out of flight and update the moving average. Pass also adds its whole milliseconds to
 * the current bucket of the calling thread's shard.
 */
#include "platform/shedding/shedder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>

#include "platform/core/mutex.h"

namespace platform::shedding {
namespace {

// Weights of the moving average of the flight, blended at each completion: with 5 admitted and two
// Fails it goes 0.4, then 0.9 x 0.4 + 0.1 x 3 = 0.66.
constexpr double kOldWeight = 0.9;
constexpr double kNewWeight = 0.1;
// Used when no finished bucket holds a completion; with 100 ms buckets that gives a capacity of 1
// x 10 x 1 = 10.
constexpr double kDefaultMinRtMs = 1000;

// Hashed once per thread and cached, so a thread keeps one shard; two threads share a shard when
// their hashes agree modulo kShards.
size_t ShardIndex() {
  thread_local const size_t index = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return index;
}

}  // namespace

std::string FormatDrop(const DropInfo& info) {
  char buf[192];
  std::snprintf(buf, sizeof buf,
                "dropreq, cpu: %lld, maxPass: %lld, minRt: %.2f, hot: %s, flying: %lld, avgFlying: %.2f",
                static_cast<long long>(info.cpu), static_cast<long long>(info.max_pass), info.min_rt,
                info.hot ? "true" : "false", static_cast<long long>(info.flying), info.avg_flying);
  return buf;
}

Shedder::Shedder(Options opts) : opts_(std::move(opts)), shards_(new Shard[kShards]) {
  origin_ = opts_.now();
  // One slot more than the window: the bucket being filled is kept apart from
  // the finished ones that the estimates read.
  for (int i = 0; i < kShards; ++i) shards_[i].slots.resize(static_cast<size_t>(opts_.buckets) + 1);
}

int64_t Shedder::EpochOf(Clock::time_point t) const {
  if (t < origin_) return 0;
  return (t - origin_) / opts_.bucket;
}

// The drop flag gates this, and it is cleared once the last hot reading is cool_off old, so only a
// new drop makes it hot again.
bool Shedder::StillHot(Clock::time_point now) {
  if (!dropped_recently_.load(std::memory_order_acquire)) return false;
  int64_t last = last_hot_ns_.load(std::memory_order_acquire);
  if (last == 0) return false;
  // last_hot_ns_ holds the offset plus 1 so that 0 can mean never; subtracting last - 1 gives the
  // age of that reading, e.g. hot at 2 s and now 2.999 s gives 999 ms, still under 1000.
  auto since = (now - origin_) - std::chrono::nanoseconds(last - 1);
  bool hot = since < opts_.cool_off;
  if (!hot) dropped_recently_.store(false, std::memory_order_release);
  return hot;
}

bool Shedder::Allow(DropInfo* info) {
  Clock::time_point now = opts_.now();
  int64_t cpu = opts_.cpu ? opts_.cpu() : 0;
  bool overloaded = cpu > opts_.cpu_threshold;
  if (overloaded) {
    last_hot_ns_.store(std::chrono::nanoseconds(now - origin_).count() + 1, std::memory_order_release);
  }
  bool hot = StillHot(now);
  if (overloaded || hot) {
    int64_t flying = Flying();
    double avg = AvgFlying();
    Figures f = Reduce();
    int64_t max_flight = Capacity(f);
    // Both the instant count and its average must exceed capacity: a burst the average has not yet
    // followed still gets in.
    if (flying > max_flight && avg > static_cast<double>(max_flight)) {
      if (info) *info = DropInfo{cpu, f.max_pass, f.min_rt, hot, flying, avg};
      dropped_recently_.store(true, std::memory_order_release);
      return false;
    }
  }
  flying_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Shedder::Leave() {
  // fetch_sub yields the count before the decrement, hence the - 1; the loop retries the blend
  // whenever another thread changed the average in between.
  int64_t flying = flying_.fetch_sub(1, std::memory_order_relaxed) - 1;
  double old = avg_flying_.load(std::memory_order_relaxed);
  while (!avg_flying_.compare_exchange_weak(old, old * kOldWeight + static_cast<double>(flying) * kNewWeight,
                                            std::memory_order_relaxed)) {
  }
}

void Shedder::Pass(Clock::duration rt) {
  Leave();
  // Whole milliseconds, rounded up: a sub-millisecond request still costs 1.
  int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(rt).count();
  int64_t epoch = EpochOf(opts_.now());
  Shard& shard = shards_[ShardIndex() % kShards];
  platform::MutexLock lock(shard.mu);
  // A ring of buckets + 1 slots indexed by epoch; a slot still holding an older epoch is reset
  // before reuse.
  Slot& slot = shard.slots[static_cast<size_t>(epoch) % shard.slots.size()];
  if (slot.epoch != epoch) slot = Slot{epoch, 0, 0};
  slot.count++;
  slot.sum_ms += ms;
}

void Shedder::Fail() {
  Leave();
}

Shedder::Figures Shedder::Reduce() const {
  int64_t current = EpochOf(opts_.now());
  // Only finished buckets first .. current - 1 are merged; the one being filled and anything older
  // are skipped.
  int64_t first = current - opts_.buckets;
  size_t n = static_cast<size_t>(opts_.buckets) + 1;
  std::vector<Slot> merged(n);
  for (int s = 0; s < kShards; ++s) {
    Shard& shard = shards_[s];
    platform::MutexLock lock(shard.mu);
    for (const Slot& slot : shard.slots) {
      if (slot.epoch < first || slot.epoch >= current) continue;
      Slot& m = merged[static_cast<size_t>(slot.epoch - first)];
      m.count += slot.count;
      m.sum_ms += slot.sum_ms;
    }
  }
  Figures f{1, kDefaultMinRtMs};
  double min_rt = std::numeric_limits<double>::infinity();
  for (const Slot& m : merged) {
    if (m.count <= 0) continue;
    f.max_pass = std::max(f.max_pass, m.count);
    min_rt = std::min(min_rt, static_cast<double>(m.sum_ms) / static_cast<double>(m.count));
  }
  if (std::isfinite(min_rt)) f.min_rt = min_rt;
  return f;
}

int64_t Shedder::MaxPass() const {
  return Reduce().max_pass;
}
double Shedder::MinRt() const {
  return Reduce().min_rt;
}

int64_t Shedder::Capacity(const Figures& f) const {
  // With 100 ms buckets per_second is 10, so max_pass 8 and min_rt 101 give 8 x 10 x 0.101 = 8.08,
  // truncated to 8.
  double per_second = 1000.0 / static_cast<double>(opts_.bucket.count());
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(f.max_pass) * per_second * (f.min_rt / 1000.0)));
}

int64_t Shedder::MaxFlight() const {
  return Capacity(Reduce());
}

}  // namespace platform::shedding
