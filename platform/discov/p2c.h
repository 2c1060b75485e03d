#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/mutex.h"

// The "p2c_ewma" choice among ready connections: of two candidates the one
// with the lower load wins, load being the square root of the decaying mean
// latency times the calls under way, with a 1-second rule that keeps a
// neglected connection from being starved.
//
// Threading: Pick is serialised by one lock; Done updates a connection's
// figures with atomics and may run on any thread at any time, also for a
// connection of a set that was already replaced.
namespace platform::discov {

// Where time, randomness and the minute's statistics line come from, so that
// tests can replay choices.
struct P2cOptions {
  std::function<int64_t()> now_ns;             // monotonic nanoseconds
  std::function<uint64_t(uint64_t n)> random;  // uniform in [0, n)
  std::function<void(std::string_view)> stat;  // receives "p2c - ..." lines
};

// The steady clock, a per-thread random engine and the stat-level log.
P2cOptions DefaultP2cOptions();

struct P2cNode {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::atomic<uint64_t> lag_ns{0};      // decaying mean latency
  std::atomic<uint64_t> success{1000};  // decaying success score, 0..1000
  std::atomic<int64_t> inflight{0};
  std::atomic<int64_t> requests{0};  // since the last statistics line
  std::atomic<int64_t> last_done_ns{0};
  std::atomic<bool> has_done{false};
  std::atomic<int64_t> last_pick_ns{0};

  // floor(sqrt(lag + 1)) * (inflight + 1)
  uint64_t Load() const;
};

struct P2cSet;

// One picked connection; keeps its set alive until the call has ended.
class P2cChoice {
 public:
  P2cChoice() = default;
  P2cChoice(std::shared_ptr<P2cSet> set, size_t index) : set_(std::move(set)), index_(index) {}

  explicit operator bool() const { return set_ != nullptr; }
  P2cNode& node() const;

  // Records the end of the call: its gRPC status code and how long it took.
  void Done(int code, int64_t elapsed_ns) const;

 private:
  std::shared_ptr<P2cSet> set_;
  size_t index_ = 0;
};

class P2c {
 public:
  explicit P2c(P2cOptions options = DefaultP2cOptions());

  // Replaces the ready connections; every figure starts afresh.
  void Reset(const std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>>& ready);
  size_t Size() const;
  // An empty choice when no connection is ready. Counts the call as under way.
  P2cChoice Pick();

 private:
  size_t Choose(P2cSet& set, size_t first, size_t second, int64_t now);

  std::shared_ptr<const P2cOptions> options_;
  mutable platform::Mutex mu_;
  std::shared_ptr<P2cSet> set_ ABSL_GUARDED_BY(mu_);
};

// Codes after which a connection's success score is fed 1000: success and
// every code the circuit breaker does not count as a failure.
bool P2cAccepted(int code);

}  // namespace platform::discov
