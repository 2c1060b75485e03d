#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/breaker/breaker.h"
#include "platform/chain/stages.h"
#include "platform/chain/timer.h"
#include "platform/conf/conf.h"
#include "platform/http/exchange.h"
#include "platform/shedding/shedder.h"
#include "platform/stat/request_stats.h"
#include "platform/sysinfo/cpu.h"

// Assembly of the request chain around each route's handler.
namespace platform::chain {

struct ChainOptions {
  // CPU use in thousandths (moving average) that drives the shedder.
  std::function<int64_t()> cpu = [] { return sysinfo::CpuUsage(); };
  // Clock of the shedder.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Template of the per-route breakers (clock and random source).
  breaker::Options breaker;
  // Whether the statistics write their line and report every minute.
  bool periodic_stats = true;
};

// What all routes of one server share, built once from the REST settings:
// the shedder (absent unless shedding applies), the request statistics
// (absent with the Metrics switch off), the deadline timer and the metric
// vectors. The statistics count as drops the requests turned away by the
// concurrency limit, the breaker and the shedder; timeouts and faults are
// ordinary requests with their durations.
struct ChainShared {
  explicit ChainShared(const RestConf& conf, ChainOptions opts = {});

  std::shared_ptr<shedding::Shedder> shedder;
  std::shared_ptr<stat::RequestStats> stats;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> codes;
  std::shared_ptr<metrics::CounterVec> drops;
  breaker::Options breaker_options;
};

// The name under which a server's statistics are reported: Name, else
// "Host:Port".
std::string StatsName(const RestConf& conf);

// The enabled stages for one route, outermost first. The handler always runs
// on a task given to `dispatch` (inline when it is empty), with the Timeout
// stage or, when that is off or does not apply, a plain dispatch in its place.
std::vector<std::shared_ptr<http::Stage>> BuildStages(const RestConf& conf, ChainShared& shared,
                                                      const http::Route& route, Dispatch dispatch);
// Wraps `inner` in `stages`, the first one outermost.
http::Next Compose(std::vector<std::shared_ptr<http::Stage>> stages, http::Next inner);

http::Next BuildChain(const RestConf& conf, ChainShared& shared, const http::Route& route, http::Next handler_entry,
                      Dispatch dispatch);

// The chain of the not-found answer: trace (span named after the URL path)
// and access log, whatever their switches say.
http::Next BuildNotFoundChain(const RestConf& conf, http::Next not_found_entry);

}  // namespace platform::chain
