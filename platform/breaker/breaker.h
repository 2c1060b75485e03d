#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

// Client-side adaptive breaker: over a rolling window it refuses calls with
// probability max(0, (total - protection - k*accepts) / (total + 1)).
namespace platform::breaker {

// "circuit breaker is open"
Error ErrServiceUnavailable();
bool IsOpenError(const Error& err);

struct Options {
  std::chrono::milliseconds bucket = std::chrono::milliseconds(250);
  int buckets = 40;
  double k = 1.5;
  int protection = 5;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Uniform in [0, 1).
  std::function<double()> random;
  // Wall clock for the error window's time of day.
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

class Breaker {
 public:
  explicit Breaker(std::string name, Options opts = {});

  const std::string& Name() const { return name_; }
  // Whether the call may go ahead; a refused call is not counted, and its
  // caller reports ErrServiceUnavailable().
  bool Allow();
  void MarkSuccess();
  // Records a failure; `reason` enters the window of recent errors.
  void MarkFailure(std::string_view reason = {});
  // Up to 5 recent failures, newest first, each "hh:mm:ss <reason>".
  std::vector<std::string> RecentErrors() const;
  // Current drop ratio (for tests and diagnostics).
  double DropRatio();

 private:
  struct Bucket {
    int64_t total = 0;
    int64_t accepts = 0;
  };
  void Advance(Clock::time_point now);  // requires mu_
  void Add(bool accepted);

  std::string name_;
  Options opts_;
  mutable std::mutex mu_;
  std::vector<Bucket> ring_;
  Bucket sum_;          // of the whole ring, kept as buckets fill and expire
  int64_t offset_ = 0;  // index of the bucket holding `last_`
  Clock::time_point last_;
  std::deque<std::string> errors_;
};

// Process-wide named breakers (one per RPC call name).
class Registry {
 public:
  static Registry& Default();
  std::shared_ptr<Breaker> Get(const std::string& name);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Breaker>> breakers_;
};

}  // namespace platform::breaker
