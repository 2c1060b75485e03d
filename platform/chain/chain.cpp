/*
 * Builds each route's request chain from the REST settings. ChainShared is made once per server
 * and holds what all routes share. BuildStages picks the enabled stages for one route, outermost
 * first, and Compose wraps them around the handler from the inside out, so each stage calls the
 * next. The stages that can turn a request away announce their names to a drop meter as they are
 * added. The not-found chain always uses only tracing and access logging.
 */
#include "platform/chain/chain.h"

#include <algorithm>
#include <optional>
#include <string>

namespace platform::chain {
namespace {

// Only the modes the loader knows for staging switch shedding off.
bool SheddingMode(std::optional<ServiceMode> mode) {
  // An absent optional compares unequal to every mode, so a missing or unrecognised mode counts as
  // a shedding mode.
  return mode != ServiceMode::kDev && mode != ServiceMode::kTest && mode != ServiceMode::kRt &&
         mode != ServiceMode::kPre;
}

}  // namespace

std::string StatsName(const RestConf& conf) {
  if (!conf.Service.Name.empty()) return conf.Service.Name;
  return conf.Host + ":" + std::to_string(conf.Port);
}

ChainShared::ChainShared(const RestConf& conf, ChainOptions opts)
    : timer(std::make_shared<Timer>()), breaker_options(std::move(opts.breaker)) {
  const MiddlewaresConf& mw = conf.Middlewares;
  // Shedding needs its switch, a positive CPU threshold and a mode other than dev, test, rt or
  // pre. Otherwise shedder stays null and BuildStages adds no shedding stage.
  if (mw.Shedding && conf.CpuThreshold > 0 && SheddingMode(ParseServiceMode(conf.Service.Mode))) {
    shedder = std::make_shared<shedding::Shedder>(
        shedding::Options{.cpu_threshold = conf.CpuThreshold, .cpu = std::move(opts.cpu), .now = std::move(opts.now)});
  }
  if (mw.Metrics) {
    stats = std::make_shared<stat::RequestStats>(StatsName(conf));
    // Without periodic_stats the statistics still exist, but their per-minute report is never
    // started.
    if (opts.periodic_stats) stats->Start();
  }
  if (mw.Prometheus) {
    // Bucket edges are in milliseconds, matching the metric's name.
    duration = metrics::NewHistogramVec({.Namespace = "http_server",
                                         .Subsystem = "requests",
                                         .Name = "duration_ms",
                                         .Help = "http server requests duration(ms).",
                                         .Labels = {"path", "method"},
                                         .Buckets = {5, 10, 25, 50, 100, 250, 500, 1000}});
    codes = metrics::NewCounterVec({.Namespace = "http_server",
                                    .Subsystem = "requests",
                                    .Name = "code_total",
                                    .Help = "http server requests error count.",
                                    .Labels = {"path", "code", "method"},
                                    .Buckets = {}});
    drops =
        metrics::NewCounterVec({.Namespace = "http_server",
                                .Subsystem = "requests",
                                .Name = "drop_total",
                                .Help = "http server requests rejected by the concurrency limit, breaker or shedder.",
                                .Labels = {"path", "method", "stage"},
                                .Buckets = {}});
  }
}

std::vector<std::shared_ptr<http::Stage>> BuildStages(const RestConf& conf, ChainShared& shared,
                                                      const http::Route& route, Dispatch dispatch) {
  const MiddlewaresConf& mw = conf.Middlewares;
  std::vector<std::shared_ptr<http::Stage>> stages;
  const auto& ignored = conf.TraceIgnorePaths;
  // A route whose path appears in TraceIgnorePaths gets no trace stage.
  if (mw.Trace && std::find(ignored.begin(), ignored.end(), route.path) == ignored.end()) {
    stages.push_back(std::make_shared<TraceStage>(route.path));
  }
  if (mw.Log) stages.push_back(std::make_shared<AccessLogStage>(conf.Verbose));
  // The vectors are checked as well as the switch, because ChainShared builds them only when
  // Prometheus was on.
  if (mw.Prometheus && shared.duration && shared.codes) {
    stages.push_back(std::make_shared<RequestMetricsStage>(route.path, shared.duration, shared.codes));
  }
  // With Prometheus off, a default-built DropMeter is used instead of one bound to the drops
  // vector, path and method.
  DropMeter drops = mw.Prometheus ? DropMeter(shared.drops, route.path, route.method) : DropMeter();
  // Each stage that can refuse a request is started on the drop meter under its Name before it
  // joins the list.
  auto guard = [&](std::shared_ptr<http::Stage> stage) {
    drops.Start(stage->Name());
    stages.push_back(std::move(stage));
  };
  if (mw.MaxConns && conf.MaxConns > 0) guard(std::make_shared<MaxConnsStage>(conf.MaxConns, shared.stats, drops));
  if (mw.Breaker) {
    auto brk = std::make_shared<breaker::Breaker>(route.method + "://" + route.path, shared.breaker_options);
    guard(std::make_shared<BreakerStage>(std::move(brk), shared.stats, drops));
  }
  if (mw.Shedding && shared.shedder) guard(std::make_shared<SheddingStage>(shared.shedder, shared.stats, drops));
  // Only one of the two is ever added: the Timeout stage takes the dispatch when a positive
  // timeout is on, and otherwise a plain dispatch stage does.
  if (mw.Timeout && conf.Timeout > 0) {
    stages.push_back(
        std::make_shared<TimeoutStage>(std::chrono::milliseconds(conf.Timeout), std::move(dispatch), shared.timer));
  } else {
    stages.push_back(std::make_shared<DispatchStage>(std::move(dispatch)));
  }
  // Recovery, statistics, body limit and gunzip sit inside the dispatch point, closest to the
  // handler, with gunzip innermost.
  if (mw.Recover) stages.push_back(std::make_shared<RecoveryStage>());
  if (mw.Metrics && shared.stats) stages.push_back(std::make_shared<StatisticsStage>(shared.stats));
  // The body limit comes before gunzip, so it judges the declared, compressed length.
  if (mw.MaxBytes && conf.MaxBytes > 0) stages.push_back(std::make_shared<BodyLimitStage>(conf.MaxBytes));
  if (mw.Gunzip) stages.push_back(std::make_shared<GunzipStage>());
  return stages;
}

http::Next Compose(std::vector<std::shared_ptr<http::Stage>> stages, http::Next inner) {
  http::Next chain = std::move(inner);
  // Walking from the last stage backward leaves the first stage outermost: for stages [A, B] and
  // handler H, A calls B and B calls H.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    // The rest of the chain is shared, not held by value: a stage that keeps
    // its next for a task copies one link instead of every link behind it.
    chain = [stage = *it, next = std::make_shared<const http::Next>(std::move(chain))](
                const http::ExchangePtr& ex, http::Done done) { stage->Handle(ex, *next, std::move(done)); };
  }
  return chain;
}

http::Next BuildChain(const RestConf& conf, ChainShared& shared, const http::Route& route, http::Next handler_entry,
                      Dispatch dispatch) {
  return Compose(BuildStages(conf, shared, route, std::move(dispatch)), std::move(handler_entry));
}

http::Next BuildNotFoundChain(const RestConf& conf, http::Next not_found_entry) {
  // The trace stage gets an empty path here.
  std::vector<std::shared_ptr<http::Stage>> stages{std::make_shared<TraceStage>(""),
                                                   std::make_shared<AccessLogStage>(conf.Verbose)};
  return Compose(std::move(stages), std::move(not_found_entry));
}

}  // namespace platform::chain
