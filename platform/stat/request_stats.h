#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/mutex.h"

// Request statistics of one server: requests, drops and durations, summed up
// once per interval into the stat log line and a report for the operators'
// metrics URL.
namespace platform::stat {

struct Report {
  std::string name;
  int64_t tm = 0;  // Unix time in seconds
  int pid = 0;
  double qps = 0;
  int64_t drops = 0;
  // Durations in milliseconds.
  double avg = 0;
  double med = 0;
  double t90 = 0;
  double t99 = 0;
  double t99p9 = 0;
};

// Receives every report (process-wide; the report sender installs it). An
// empty function removes it.
void SetReportSink(std::function<void(const Report&)> sink);

// "(name) - qps: ..." as written to the stat log.
std::string FormatLine(const Report& report);

class RequestStats {
 public:
  explicit RequestStats(std::string name, std::chrono::seconds interval = std::chrono::seconds(60));
  ~RequestStats();
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  // Writes the line and the report at the end of every interval in which a
  // request arrived.
  void Start();

  void Add(Clock::duration duration);
  void AddDrop();

  // Takes the figures gathered since the last call; nothing when no request
  // and no drop arrived in between.
  std::optional<Report> Take();
  // Take, then log and hand the report to the sink.
  void Flush();

 private:
  // Durations in microseconds fall into log-linear buckets: exact below 128,
  // then 64 buckets per power of two (under 1 % error), up to 2^41 us.
  static constexpr int kSubBits = 6;
  static constexpr int kMaxExp = 34;
  static constexpr size_t kBuckets = (kMaxExp + 2) << kSubBits;
  struct Histogram {
    std::array<std::atomic<uint32_t>, kBuckets> counts{};
    std::atomic<uint64_t> total_us{0};
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> drops{0};
  };
  static size_t BucketOf(uint64_t us);
  static double ValueOf(size_t bucket);  // microseconds, mid-bucket

  std::string name_;
  std::chrono::seconds interval_;
  // Writers add to the active half while Take drains the other one.
  std::array<Histogram, 2> halves_;
  std::atomic<int> active_{0};

  platform::Mutex mu_;
  platform::CondVar cv_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace platform::stat
