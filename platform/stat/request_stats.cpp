/*
 * Summarises request durations and drops per interval. Add and AddDrop write lock-free into
 * whichever of two histogram halves is active. Take flips the active half, drains the old one and
 * derives qps, the average and percentiles from its buckets. Flush logs the formatted line and
 * hands the report to the process-wide sink. Start runs a thread that calls Flush once per
 * interval until the destructor stops it.
 */
#include "platform/stat/request_stats.h"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace platform::stat {
namespace {

platform::Mutex g_sink_mu;
// Flush copies the sink under the lock and calls it outside, so a sink may itself call
// SetReportSink.
std::function<void(const Report&)> g_sink ABSL_GUARDED_BY(g_sink_mu);

double Millis(double us) {
  return us / 1000.0;
}

}  // namespace

void SetReportSink(std::function<void(const Report&)> sink) {
  platform::MutexLock lock(g_sink_mu);
  g_sink = std::move(sink);
}

std::string FormatLine(const Report& r) {
  char buf[512];
  // Text beyond the 512-byte buffer is cut off by snprintf; for example, a qps of 12.345 prints as
  // 12.3.
  std::snprintf(buf, sizeof buf,
                "(%s) - qps: %.1f/s, drops: %lld, avg time: %.1fms, med: %.1fms, 90th: %.1fms, 99th: %.1fms, "
                "99.9th: %.1fms",
                r.name.c_str(), r.qps, static_cast<long long>(r.drops), r.avg, r.med, r.t90, r.t99, r.t99p9);
  return buf;
}

RequestStats::RequestStats(std::string name, std::chrono::seconds interval)
    : name_(std::move(name)), interval_(interval) {}

// The thread is woken and joined. It exits without a last Flush, so figures gathered since the
// last interval remain for Take.
RequestStats::~RequestStats() {
  {
    platform::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RequestStats::Start() {
  platform::MutexLock lock(mu_);
  // A second Start, or one made after the destructor has set stop_, does nothing.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] {
    platform::UniqueLock held(mu_);
    // wait_for returns false when the interval passes with stop_ still false. mu_ is released
    // around Flush so the destructor can set stop_ meanwhile.
    while (!cv_.wait_for(held, interval_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_; })) {
      held.unlock();
      Flush();
      held.lock();
    }
  });
}

size_t RequestStats::BucketOf(uint64_t us) {
  // Values above 2^41 - 1 us are clamped and land in the last bucket, 2303.
  constexpr uint64_t kLimit = (uint64_t{1} << (kMaxExp + 7)) - 1;
  if (us > kLimit) us = kLimit;
  if (us < (uint64_t{1} << (kSubBits + 1))) return static_cast<size_t>(us);
  int exp = std::bit_width(us) - (kSubBits + 1);
  // The top seven bits choose the bucket. For example, 1000 us has a bit width of 10, so exp is 3
  // and the bucket is 3 * 64 + (1000 >> 3) = 317.
  return (static_cast<size_t>(exp) << kSubBits) + static_cast<size_t>(us >> exp);
}

double RequestStats::ValueOf(size_t bucket) {
  if (bucket < (size_t{1} << (kSubBits + 1))) return static_cast<double>(bucket);
  size_t exp = (bucket >> kSubBits) - 1;
  size_t mantissa = bucket - (exp << kSubBits);
  double lower = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp));
  // Bucket 317 gives exp 3 and mantissa 125, which is the range [1000, 1008) us, and 1004 as its
  // middle.
  return lower + std::ldexp(0.5, static_cast<int>(exp));
}

void RequestStats::Add(Clock::duration duration) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  uint64_t v = us < 0 ? 0 : static_cast<uint64_t>(us);
  // This acquire load pairs with the release store in Take that switches the active half.
  Histogram& h = halves_[static_cast<size_t>(active_.load(std::memory_order_acquire))];
  h.counts[BucketOf(v)].fetch_add(1, std::memory_order_relaxed);
  h.total_us.fetch_add(v, std::memory_order_relaxed);
  h.count.fetch_add(1, std::memory_order_relaxed);
}

void RequestStats::AddDrop() {
  halves_[static_cast<size_t>(active_.load(std::memory_order_acquire))].drops.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Report> RequestStats::Take() {
  int old = active_.load(std::memory_order_relaxed);
  active_.store(1 - old, std::memory_order_release);
  Histogram& h = halves_[static_cast<size_t>(old)];
  // A writer that picked the old half just before the switch lands its entry
  // there after the drain; it is reported with a later interval.
  uint64_t count = h.count.exchange(0, std::memory_order_relaxed);
  uint64_t total_us = h.total_us.exchange(0, std::memory_order_relaxed);
  int64_t drops = h.drops.exchange(0, std::memory_order_relaxed);
  std::vector<uint32_t> counts(kBuckets);
  uint64_t in_buckets = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    counts[i] = h.counts[i].exchange(0, std::memory_order_relaxed);
    in_buckets += counts[i];
  }
  // The buckets are emptied even for an empty interval, so this half starts clean next time.
  if (count == 0 && drops == 0) return std::nullopt;

  Report r;
  r.name = name_;
  r.tm = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.pid = static_cast<int>(::getpid());
  // qps divides by the configured interval, not by the time actually elapsed since the last Take.
  r.qps = static_cast<double>(count) / static_cast<double>(interval_.count());
  r.drops = drops;
  if (count > 0) r.avg = Millis(static_cast<double>(total_us) / static_cast<double>(count));
  auto percentile = [&](double p) {
    if (in_buckets == 0) return 0.0;
    // rank is the 1-based position of the entry to report. With 2 entries, the median is rank 1
    // and the 99.9th percentile is rank ceil(1.998) = 2.
    auto rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(in_buckets)));
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= rank) return Millis(ValueOf(i));
    }
    return 0.0;
  };
  r.med = percentile(0.5);
  r.t90 = percentile(0.9);
  r.t99 = percentile(0.99);
  r.t99p9 = percentile(0.999);
  return r;
}

void RequestStats::Flush() {
  auto report = Take();
  if (!report) return;
  logx::Stat(FormatLine(*report));
  std::function<void(const Report&)> sink;
  {
    platform::MutexLock lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) sink(*report);
}

}  // namespace platform::stat
