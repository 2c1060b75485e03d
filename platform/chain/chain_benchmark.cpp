/*
 * Measures the per-call cost of a built request chain in three setups: every stage on, the Timeout
 * switch off, and all switches off. RunChain builds the shared state and the chain once and reuses
 * a single request. Each iteration therefore only creates a fresh exchange, runs the chain and
 * reads back the status.
 */
#include <benchmark/benchmark.h>

#include "platform/chain/chain.h"

namespace platform::chain {
namespace {

// The whole chain around a handler that writes a small body, with the
// handler run inline (no worker hop) so that the figure is the chain's own.
void RunChain(benchmark::State& state, RestConf conf) {
  // The cpu supplier returns a constant and periodic stats are off, so no reading or background
  // reporting varies between runs.
  ChainShared shared(conf, ChainOptions{.cpu = [] { return int64_t{100}; }, .periodic_stats = false});
  http::Route route{"POST", "/add-actions", nullptr};
  http::Next entry = [](const http::ExchangePtr& ex, http::Done done) {
    ex->resp.Write(R"({"success":true,"code":0,"msg":"","data":{}})");
    done(nullptr);
  };
  http::Next chain = BuildChain(conf, shared, route, entry, nullptr);
  auto req = std::make_shared<http::Request>();
  req->method = "POST";
  req->uri = req->path = "/add-actions";
  req->remote_addr = "127.0.0.1:50000";
  req->headers.Add("User-Agent", "bench");
  req->headers.Add("Content-Type", "application/json");
  req->body = R"({"subjectId":"1"})";
  req->content_length = req->body.size();
  // One cancellable root context is shared by every iteration; the cancel function from the pair
  // is discarded.
  ContextPtr root = Context::Background()->WithCancel().first;
  for (auto _ : state) {
    auto ex = std::make_shared<http::Exchange>();
    ex->req = req;
    ex->ctx = root;
    int status = 0;
    chain(ex, [&status, &ex](std::exception_ptr) { status = ex->resp.status; });
    benchmark::DoNotOptimize(status);
  }
}

void BM_ChainAllStages(benchmark::State& state) {
  RunChain(state, RestConf{});
}
BENCHMARK(BM_ChainAllStages);

void BM_ChainWithoutTimeout(benchmark::State& state) {
  RestConf conf;
  conf.Middlewares.Timeout = false;
  RunChain(state, conf);
}
BENCHMARK(BM_ChainWithoutTimeout);

void BM_ChainEveryStageOff(benchmark::State& state) {
  RestConf conf;
  // According to the stage-order test, all eleven switches off leaves only the Dispatch stage in
  // the chain.
  conf.Middlewares = MiddlewaresConf{false, false, false, false, false, false, false, false, false, false, false};
  RunChain(state, conf);
}
BENCHMARK(BM_ChainEveryStageOff);

}  // namespace
}  // namespace platform::chain

BENCHMARK_MAIN();
