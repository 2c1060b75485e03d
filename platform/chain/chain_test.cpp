/*
 * Tests the request chain at two levels. First, which stages BuildStages picks and in what order,
 * and what ChainShared builds. Second, the whole chain end to end with a handler running on worker
 * threads. The ChainTest fixture rebuilds the shared state for each chain, wraps a route handler
 * as the chain's entry, and dispatches through a ThreadDispatcher. Tests join the dispatcher
 * before they check anything the handler wrote. Logs are captured around each run, and the access
 * log entry is matched exactly.
 */
#include "platform/chain/chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "platform/chain/chain_test_util.h"
#include "platform/metrics/metrics.h"

namespace platform::chain {
namespace {

using testing::CaptureLogs;
using testing::InstallTracer;
using testing::MakeExchange;
using testing::RunAndWait;
using testing::ThreadDispatcher;

// Builds the stages for a GET /get-actions route with no handler and no dispatcher, and returns
// only their names in chain order.
std::vector<std::string> NamesOf(const RestConf& conf) {
  ChainShared shared(conf, ChainOptions{.periodic_stats = false});
  http::Route route{"GET", "/get-actions", nullptr};
  std::vector<std::string> names;
  for (const auto& stage : BuildStages(conf, shared, route, nullptr)) names.emplace_back(stage->Name());
  return names;
}

using Names = std::vector<std::string>;

TEST(BuildStagesTest, OrderAndSwitches) {
  struct Case {
    const char* name;
    std::function<void(RestConf&)> change;
    Names want;
  };
  // Reading the cases against the defaults: dev mode or a zero CPU threshold removes only
  // Shedding. A MaxConns of 0 or a MaxBytes of -1 removes that stage. A Timeout of 0 puts Dispatch
  // where Timeout stood. A route path listed in TraceIgnorePaths removes Trace. Dispatch stays
  // even with every switch off.
  const Case cases[] = {
      {"defaults",
       [](RestConf&) {},
       {"Trace", "Log", "Prometheus", "MaxConns", "Breaker", "Shedding", "Timeout", "Recover", "Metrics", "MaxBytes",
        "Gunzip"}},
      {"dev mode sheds nothing",
       [](RestConf& c) { c.Service.Mode = "dev"; },
       {"Trace", "Log", "Prometheus", "MaxConns", "Breaker", "Timeout", "Recover", "Metrics", "MaxBytes", "Gunzip"}},
      {"no cpu threshold",
       [](RestConf& c) { c.CpuThreshold = 0; },
       {"Trace", "Log", "Prometheus", "MaxConns", "Breaker", "Timeout", "Recover", "Metrics", "MaxBytes", "Gunzip"}},
      {"limits of zero",
       [](RestConf& c) {
         // All three limits are changed in one case, so its expected list reflects their combined
         // effect.
         c.MaxConns = 0;
         c.MaxBytes = -1;
         c.Timeout = 0;
       },
       {"Trace", "Log", "Prometheus", "Breaker", "Shedding", "Dispatch", "Recover", "Metrics", "Gunzip"}},
      {"ignored trace path",
       [](RestConf& c) { c.TraceIgnorePaths = {"/get-actions"}; },
       {"Log", "Prometheus", "MaxConns", "Breaker", "Shedding", "Timeout", "Recover", "Metrics", "MaxBytes", "Gunzip"}},
      {"every switch off",
       [](RestConf& c) {
         // Aggregate order: the eleven flags are set positionally, all to false.
         c.Middlewares = MiddlewaresConf{false, false, false, false, false, false, false, false, false, false, false};
       },
       {"Dispatch"}},
      {"some switches off",
       [](RestConf& c) {
         c.Middlewares.Log = false;
         c.Middlewares.Breaker = false;
         c.Middlewares.Recover = false;
         c.Middlewares.Gunzip = false;
       },
       {"Trace", "Prometheus", "MaxConns", "Shedding", "Timeout", "Metrics", "MaxBytes"}},
  };
  // Each case starts from a fresh default RestConf, so no change leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConf conf;
    c.change(conf);
    EXPECT_EQ(NamesOf(conf), c.want);
  }
}

TEST(ChainSharedTest, BuildsWhatTheSettingsAskFor) {
  RestConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = 8888;
  // With no service name, the stats name falls back to host:port.
  EXPECT_EQ(StatsName(conf), "127.0.0.1:8888");
  conf.Service.Name = "action-api";
  // Once a service name is set, it wins over host:port.
  EXPECT_EQ(StatsName(conf), "action-api");

  ChainShared on(conf, ChainOptions{.periodic_stats = false});
  EXPECT_NE(on.shedder, nullptr);
  EXPECT_NE(on.stats, nullptr);
  // Each of these modes builds no shedder; the mode stays on conf until it is set to "pro" below.
  for (const char* mode : {"dev", "test", "rt", "pre"}) {
    SCOPED_TRACE(mode);
    conf.Service.Mode = mode;
    EXPECT_EQ(ChainShared(conf, ChainOptions{.periodic_stats = false}).shedder, nullptr);
  }
  conf.Service.Mode = "pro";
  conf.Middlewares.Metrics = false;
  // With the Metrics switch off, no request stats object is built.
  EXPECT_EQ(ChainShared(conf, ChainOptions{.periodic_stats = false}).stats, nullptr);
}

class ChainTest : public ::testing::Test {
 protected:
  // The service name set here is the name the stats report carries.
  ChainTest() { conf_.Service.Name = "action-api"; }
  // Installing the tracer is what makes the trace stage inject a traceparent header that tests can
  // check.
  void SetUp() override { InstallTracer(); }

  // shared_ is replaced on every call, so each chain built gets fresh shared state, including
  // stats and breaker history.
  http::Next Build(http::RouteHandler handler) {
    shared_ = std::make_unique<ChainShared>(conf_, ChainOptions{.periodic_stats = false});
    http::Route route{"POST", "/add-actions", handler};
    // If handler throws, done is not called here, and the exception leaves the entry; the fault
    // case below expects the chain to turn it into a 500.
    http::Next entry = [handler](const http::ExchangePtr& ex, http::Done done) {
      handler(*ex);
      done(nullptr);
    };
    return BuildChain(conf_, *shared_, route, entry, workers_.Fn());
  }

  RestConf conf_;
  ThreadDispatcher workers_;
  std::unique_ptr<ChainShared> shared_;
};

// One run through every default stage. The gzip body arrives decompressed. The handler runs on a
// worker thread under a context with a deadline. The response gets a trace header. A single access
// log line and a stats report are produced.
TEST_F(ChainTest, HandlerRunsOnAWorkerInsideEveryStage) {
  std::thread::id handler_thread;
  std::optional<Clock::time_point> deadline;
  http::Next chain = Build([&](http::Exchange& ex) {
    handler_thread = std::this_thread::get_id();
    deadline = ex.ctx->Deadline();
    ex.body_seen = ex.req->body;
    ex.resp.headers.Set("Content-Type", "application/json; charset=utf-8");
    ex.resp.Write(ex.req->body);
  });
  auto ex = MakeExchange("POST", "/add-actions", {{"Content-Encoding", "gzip"}});
  // {"a":1} compressed with gzip.
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xab, 0x56, 0x4a, 0x54,
                              0xb2, 0x32, 0xac, 0x05, 0x00, 0xaf, 0xac, 0x1b, 0x56, 0x07, 0x00, 0x00, 0x00};
  ex->req->body.assign(reinterpret_cast<const char*>(gz), sizeof gz);
  ex->req->content_length = sizeof gz;
  std::vector<testing::LogEntry> logs;
  // RunAndWait blocks until the chain's completion, which may be called from a worker thread.
  logs = CaptureLogs([&] { EXPECT_EQ(RunAndWait(chain, ex), nullptr); });
  // Joining the worker before reading handler_thread and deadline makes the handler's writes
  // visible to this thread.
  workers_.Join();
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(ex->resp.status, 200);
  EXPECT_EQ(ex->resp.body, R"({"a":1})");
  EXPECT_EQ(ex->resp.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(ex->resp.headers.Has("traceparent"));
  ASSERT_EQ(logs.size(), 1u);
  // With no User-Agent header the line ends in " - " with nothing after it.
  EXPECT_EQ(logs[0].content, "[HTTP] 200 - POST /add-actions - 10.1.2.3:40000 - ");
  auto report = shared_->stats->Take();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->name, "action-api");
}

// The 413 case declares 2000000 body bytes and never reaches the handler. The fault case throws
// from the handler and comes out as 500, logged at error level.
TEST_F(ChainTest, RejectionsAndFaultsSeenFromOutside) {
  struct Case {
    const char* name;
    std::optional<uint64_t> declared;
    bool throws;
    int status;
    const char* level;
  };
  const Case cases[] = {
      {"large declared body", 2000000, false, 413, "info"},
      {"fault", 10, true, 500, "error"},
      {"plain", 10, false, 200, "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    http::Next chain = Build([&](http::Exchange& ex) {
      reached = true;
      if (c.throws) throw std::logic_error("handler fault");
      ex.resp.Write("{}");
    });
    auto ex = MakeExchange("POST", "/add-actions");
    // Only the declared length is set; the body itself stays empty.
    ex->req->content_length = c.declared;
    std::vector<testing::LogEntry> logs = CaptureLogs([&] { EXPECT_EQ(RunAndWait(chain, ex), nullptr); });
    workers_.Join();
    // The handler is reached in every case except the 413 rejection.
    EXPECT_EQ(reached, c.status != 413);
    EXPECT_EQ(ex->resp.status, c.status);
    ASSERT_FALSE(logs.empty());
    // The access log entry is the last one: it is written as the answer leaves.
    EXPECT_EQ(logs.back().level, c.level);
    // The prefix is 13 characters long; for status 413 it is "[HTTP] 413 - ": six for "[HTTP]",
    // one space, three digits, then " - ".
    EXPECT_EQ(logs.back().content.substr(0, 13), "[HTTP] " + std::to_string(c.status) + " - ");
  }
}

// The entry completes twice, first cleanly and then with an exception. The caller must see only
// the first completion.
TEST_F(ChainTest, ASecondCompletionFromInsideGoesNoFurther) {
  shared_ = std::make_unique<ChainShared>(conf_, ChainOptions{.periodic_stats = false});
  http::Route route{"POST", "/add-actions", nullptr};
  http::Next entry = [](const http::ExchangePtr& ex, http::Done done) {
    ex->resp.Write("{}");
    done(nullptr);
    done(std::make_exception_ptr(std::runtime_error("late fault")));
  };
  http::Next chain = BuildChain(conf_, *shared_, route, entry, workers_.Fn());
  // The same exchange twice: the second pass's stages keep their state on
  // top of the first pass's.
  auto ex = MakeExchange("POST", "/add-actions");
  // Running the same exchange twice checks that kept state added on the second pass still
  // completes exactly once.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::atomic<int> completions{0};
    std::promise<std::exception_ptr> first;
    std::vector<testing::LogEntry> logs = CaptureLogs([&] {
      chain(ex, [&](std::exception_ptr err) {
        // fetch_add returns the previous count, so only the first completion fulfils the promise;
        // a second set_value on it would throw.
        if (completions.fetch_add(1) == 0) first.set_value(err);
      });
      // Waiting for the first completion and then joining the workers lets any late second
      // completion happen before the count is checked.
      EXPECT_EQ(first.get_future().get(), nullptr);
      workers_.Join();
    });
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(ex->resp.status, 200);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].content, "[HTTP] 200 - POST /add-actions - 10.1.2.3:40000 - ");
  }
}

// MaxConns is 1 and the entry blocks until released, so a second request arrives while the only
// slot is taken. The drop metric must show that rejection under MaxConns alone.
TEST_F(ChainTest, DropsAreCountedByTheStageThatRejected) {
  metrics::Enable();
  conf_.MaxConns = 1;
  shared_ = std::make_unique<ChainShared>(conf_, ChainOptions{.periodic_stats = false});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  http::Route route{"POST", "/drop-probe", nullptr};
  http::Next entry = [&](const http::ExchangePtr& ex, http::Done done) {
    entered.set_value();
    released.wait();
    ex->resp.Write("{}");
    done(nullptr);
  };
  http::Next chain = BuildChain(conf_, *shared_, route, entry, workers_.Fn());
  // Label prefix of the drop series; the stage name and the closing quote and value are appended
  // per check.
  const std::string series = R"(http_server_requests_drop_total{path="/drop-probe",method="POST",stage=")";
  const std::string text = metrics::Render();
  for (const char* stage : {"MaxConns", "Breaker", "Shedding"}) {
    // Every guard stage's series must already exist with value 0 before any request is sent.
    EXPECT_NE(text.find(series + stage + "\"} 0\n"), std::string::npos) << stage << "\n" << text;
  }

  auto held = MakeExchange("POST", "/drop-probe");
  std::promise<std::exception_ptr> held_done;
  CaptureLogs([&] {
    chain(held, [&](std::exception_ptr err) { held_done.set_value(err); });
    // Waiting until the held request is inside the entry guarantees it holds the slot before the
    // second request runs.
    entered.get_future().wait();
    auto rejected = MakeExchange("POST", "/drop-probe");
    // A rejection still completes with no error; the 503 is in the response.
    EXPECT_EQ(RunAndWait(chain, rejected), nullptr);
    EXPECT_EQ(rejected->resp.status, 503);
    // Released only after the rejection is checked, so the held request's slot was taken
    // throughout.
    release.set_value();
    EXPECT_EQ(held_done.get_future().get(), nullptr);
    workers_.Join();
  });
  EXPECT_EQ(held->resp.status, 200);
  const std::string after = metrics::Render();
  EXPECT_NE(after.find(series + "MaxConns\"} 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find(series + "Breaker\"} 0\n"), std::string::npos) << after;
}

// The not-found chain still traces and logs with both Trace and Log switched off, and its log line
// keeps the query string and user agent.
TEST(NotFoundChainTest, TracesAndLogsWhateverTheSwitches) {
  InstallTracer();
  RestConf conf;
  conf.Middlewares.Trace = false;
  conf.Middlewares.Log = false;
  http::Next chain = BuildNotFoundChain(conf, [](const http::ExchangePtr& ex, http::Done done) {
    ex->resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    ex->resp.WriteHeader(404);
    ex->resp.Write("404 page not found\n");
    done(nullptr);
  });
  auto ex = MakeExchange("GET", "/nowhere?q=1", {{"User-Agent", "ua"}});
  auto logs = CaptureLogs([&] { RunAndWait(chain, ex); });
  EXPECT_EQ(ex->resp.status, 404);
  EXPECT_TRUE(ex->resp.headers.Has("traceparent"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].content, "[HTTP] 404 - GET /nowhere?q=1 - 10.1.2.3:40000 - ua");
}

}  // namespace
}  // namespace platform::chain
