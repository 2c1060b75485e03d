#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/breaker/breaker.h"
#include "platform/chain/timer.h"
#include "platform/http/exchange.h"
#include "platform/metrics/metrics.h"
#include "platform/shedding/shedder.h"
#include "platform/stat/request_stats.h"

// The stages of the request chain, outermost first. Each holds its immutable
// settings (and, where it has any, the per-route state) from bind time on;
// per-request state lives in the exchange and the completion callbacks.
namespace platform::chain {

// Hands a task to the route's runner (a fiber of the event loop, in the
// server); false when the runner is overloaded.
using Dispatch = std::function<bool(std::function<void()>)>;

// A completion that passes on only its first call.
http::Done OnceDone(http::Done done);

// What most stages keep in the exchange's states until the request comes back.
struct Kept {
  http::Exchange* ex;
  http::Done done;
  Clock::time_point start{};
};
Kept& Keep(const http::ExchangePtr& ex, http::Done done, Clock::time_point start = {});
// Passes the request's outcome on to a kept completion; a second call finds
// it gone and does nothing.
void Resume(http::Done& kept, std::exception_ptr err);

// A stage's completion, checked to fit inside http::Done without an
// allocation: pointers to the stage and to what it keeps in the exchange.
template <class F>
http::Done InPlace(F f) {
  static_assert(std::is_trivially_copyable_v<F> && sizeof(F) <= 2 * sizeof(void*),
                "a completion the chain passes on must hold only pointers");
  return f;
}

// Continues the caller's trace and opens a server span around the request.
class TraceStage : public http::Stage {
 public:
  // An empty name names the span after the request's URL path.
  explicit TraceStage(std::string span_name) : span_name_(std::move(span_name)) {}
  std::string_view Name() const override { return "Trace"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const std::string span_name_;
};

// One entry per request once it is answered, plus a slow entry above 500 ms.
class AccessLogStage : public http::Stage {
 public:
  explicit AccessLogStage(bool verbose) : verbose_(verbose) {}
  std::string_view Name() const override { return "Log"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  void Write(const http::Exchange& ex, int status) const;

  const bool verbose_;
};

// Request duration histogram and status counter, labelled by route path.
class RequestMetricsStage : public http::Stage {
 public:
  RequestMetricsStage(std::string path, std::shared_ptr<metrics::HistogramVec> duration,
                      std::shared_ptr<metrics::CounterVec> codes)
      : path_(std::move(path)), duration_(std::move(duration)), codes_(std::move(codes)) {}
  std::string_view Name() const override { return "Prometheus"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const std::string path_;
  const std::shared_ptr<metrics::HistogramVec> duration_;
  const std::shared_ptr<metrics::CounterVec> codes_;
};

// Counts one route's rejections by the stage that rejected them, so that
// operators can tell a tripped breaker from shedding or a full route.
class DropMeter {
 public:
  DropMeter() = default;
  DropMeter(std::shared_ptr<metrics::CounterVec> drops, std::string path, std::string method)
      : drops_(std::move(drops)), path_(std::move(path)), method_(std::move(method)) {}
  // Creates the route's series at zero: a rate over a series that appears
  // only with the first drop would read as no data until then.
  void Start(std::string_view stage) const;
  void Count(std::string_view stage) const;

 private:
  std::shared_ptr<metrics::CounterVec> drops_;
  std::string path_;
  std::string method_;
};

// Limits the requests of one route in progress at once.
class MaxConnsStage : public http::Stage {
 public:
  MaxConnsStage(int64_t limit, std::shared_ptr<stat::RequestStats> stats, DropMeter drops = {})
      : limit_(limit), stats_(std::move(stats)), drops_(std::move(drops)) {}
  std::string_view Name() const override { return "MaxConns"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;
  int64_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  const std::shared_ptr<stat::RequestStats> stats_;
  const DropMeter drops_;
  std::atomic<int64_t> in_flight_{0};
};

// The route's breaker: answers of 500 and above are failures.
class BreakerStage : public http::Stage {
 public:
  BreakerStage(std::shared_ptr<breaker::Breaker> breaker, std::shared_ptr<stat::RequestStats> stats,
               DropMeter drops = {})
      : breaker_(std::move(breaker)), stats_(std::move(stats)), drops_(std::move(drops)) {}
  std::string_view Name() const override { return "Breaker"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;
  const breaker::Breaker& Breaker() const { return *breaker_; }

 private:
  const std::shared_ptr<breaker::Breaker> breaker_;
  const std::shared_ptr<stat::RequestStats> stats_;
  const DropMeter drops_;
};

// The process's load shedder in front of the route.
class SheddingStage : public http::Stage {
 public:
  SheddingStage(std::shared_ptr<shedding::Shedder> shedder, std::shared_ptr<stat::RequestStats> stats,
                DropMeter drops = {})
      : shedder_(std::move(shedder)), stats_(std::move(stats)), drops_(std::move(drops)) {}
  std::string_view Name() const override { return "Shedding"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const std::shared_ptr<shedding::Shedder> shedder_;
  const std::shared_ptr<stat::RequestStats> stats_;
  const DropMeter drops_;
};

// Hands the inner stages to the dispatcher. Without one they run inline.
class DispatchStage : public http::Stage {
 public:
  explicit DispatchStage(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}
  std::string_view Name() const override { return "Dispatch"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const Dispatch dispatch_;
};

// Runs the inner stages through the dispatcher against a buffered response under a
// deadline; answers 503 "Request Timeout" when the deadline passes first and
// 499 when the client goes away first.
class TimeoutStage : public http::Stage {
 public:
  TimeoutStage(Clock::duration timeout, Dispatch dispatch, std::shared_ptr<Timer> timer)
      : timeout_(timeout), plain_(dispatch), dispatch_(std::move(dispatch)), timer_(std::move(timer)) {}
  std::string_view Name() const override { return "Timeout"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  void HandleInline(const http::ExchangePtr& ex, const http::Next& next, http::Done done) const;

  const Clock::duration timeout_;
  DispatchStage plain_;  // for exempt requests
  const Dispatch dispatch_;
  const std::shared_ptr<Timer> timer_;
};

// Turns an exception escaping the inner stages into a 500 and an error entry.
class RecoveryStage : public http::Stage {
 public:
  std::string_view Name() const override { return "Recover"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;
};

// Feeds the server's request statistics.
class StatisticsStage : public http::Stage {
 public:
  explicit StatisticsStage(std::shared_ptr<stat::RequestStats> stats) : stats_(std::move(stats)) {}
  std::string_view Name() const override { return "Metrics"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const std::shared_ptr<stat::RequestStats> stats_;
};

// Refuses a declared body larger than the limit.
class BodyLimitStage : public http::Stage {
 public:
  explicit BodyLimitStage(int64_t max_bytes) : max_bytes_(max_bytes) {}
  std::string_view Name() const override { return "MaxBytes"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;

 private:
  const int64_t max_bytes_;
};

// Inflates gzip bodies.
class GunzipStage : public http::Stage {
 public:
  // The JSON reader never takes more than 8 MiB; one byte more tells it the
  // body was larger without inflating the rest.
  static constexpr size_t kMaxInflated = (size_t{8} << 20) + 1;
  std::string_view Name() const override { return "Gunzip"; }
  void Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) override;
};

}  // namespace platform::chain
