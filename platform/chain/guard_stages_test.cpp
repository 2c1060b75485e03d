/*
 * Drives the three guard stages directly, without a chain. FakeHandler answers with a set status
 * or holds each request until the test releases it. Completion records how the stage finished. The
 * breaker and shedder harnesses give the test control over the clock, the random draw and the CPU
 * reading. That lets drops be forced or avoided one request at a time.
 */
#include <gtest/gtest.h>

#include "platform/chain/chain_test_util.h"
#include "platform/chain/stages.h"

namespace platform::chain {
namespace {

using std::chrono::milliseconds;
using testing::CaptureLogs;
using testing::MakeExchange;

// A handler that answers with a set status, or holds the request until the
// test completes it.
struct FakeHandler {
  int status = 200;
  bool hold = false;
  int calls = 0;
  // Held requests keep their exchange and completion until ReleaseAll or the test calls them.
  std::vector<std::pair<http::ExchangePtr, http::Done>> held;

  http::Next Next() {
    return [this](const http::ExchangePtr& ex, http::Done done) {
      ++calls;
      // The status is written before holding, so a held request already carries it when it is
      // later completed.
      ex->resp.WriteHeader(status);
      if (hold) {
        held.emplace_back(ex, std::move(done));
      } else {
        done(nullptr);
      }
    };
  }
  void ReleaseAll() {
    // The list is taken out first, so held is empty when the completions run; each held request is
    // then completed once with no error.
    auto list = std::move(held);
    held.clear();
    for (auto& [ex, done] : list) done(nullptr);
  }
};

// Completion that records whether and how it was called.
struct Completion {
  int calls = 0;
  std::exception_ptr err;
  http::Done Fn() {
    return [this](std::exception_ptr e) {
      ++calls;
      err = e;
    };
  }
};

http::ExchangePtr Request() {
  return MakeExchange("GET", "/get-actions?page=1", {{"User-Agent", "probe/1.0"}});
}

TEST(MaxConnsStageTest, RejectsOverTheLimitWhileRequestsAreHeld) {
  auto stats = std::make_shared<stat::RequestStats>("api");
  // Limit 2, with stats attached, so the rejection shows up as a drop in the report.
  MaxConnsStage stage(2, stats);
  FakeHandler handler;
  handler.hold = true;
  http::Next next = handler.Next();

  Completion first, second, third;
  stage.Handle(Request(), next, first.Fn());
  stage.Handle(Request(), next, second.Fn());
  EXPECT_EQ(stage.InFlight(), 2);

  auto rejected = Request();
  auto logs = CaptureLogs([&] { stage.Handle(rejected, next, third.Fn()); });
  EXPECT_EQ(third.calls, 1);
  EXPECT_EQ(rejected->resp.status, 503);
  // A rejection writes only the status, never a body.
  EXPECT_EQ(rejected->resp.body, "");
  EXPECT_EQ(handler.calls, 2);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].content,
            "(/get-actions?page=1 - 10.1.2.3:40000) concurrent connections over 2, rejected with code 503");

  handler.ReleaseAll();
  EXPECT_EQ(first.calls + second.calls, 2);
  // Releasing both held requests frees both slots, so the fourth request passes.
  EXPECT_EQ(stage.InFlight(), 0);
  Completion fourth;
  stage.Handle(Request(), next, fourth.Fn());
  EXPECT_EQ(handler.calls, 3);
  handler.ReleaseAll();
  auto report = stats->Take();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->drops, 1);
}

struct BreakerHarness {
  // The clock starts an hour after its epoch and moves only when the test advances now.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  double random = 0.0;
  std::shared_ptr<breaker::Breaker> breaker = std::make_shared<breaker::Breaker>(
      "GET:///get-actions", breaker::Options{.now = [this] { return now; }, .random = [this] { return random; }});
  // No request stats are attached to this stage.
  BreakerStage stage{breaker, nullptr};

  int Send(FakeHandler& handler, std::vector<testing::LogEntry>* logs = nullptr) {
    auto ex = Request();
    Completion c;
    auto run = [&] { stage.Handle(ex, handler.Next(), c.Fn()); };
    if (logs) {
      *logs = CaptureLogs(run);
    } else {
      run();
    }
    // Whatever the outcome, each request must complete exactly once.
    EXPECT_EQ(c.calls, 1);
    return ex->resp.status;
  }
};

TEST(BreakerStageTest, OpensUnderServerErrorsAndRecoversWithTime) {
  BreakerHarness h;
  FakeHandler failing;
  failing.status = 500;
  // total - 5 - 1.5 x successes stays <= 0 for the first five failures.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h.Send(failing), 500) << i;
  EXPECT_NEAR(h.breaker->DropRatio(), 1.0 / 7, 1e-9);

  // A random draw just below the drop ratio drops the request; one just above lets it through.
  h.random = 1.0 / 7 - 1e-6;
  std::vector<testing::LogEntry> logs;
  EXPECT_EQ(h.Send(failing, &logs), 503);
  // The handler call count stays at 6, so the dropped request never reached it.
  EXPECT_EQ(failing.calls, 6);
  ASSERT_GE(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].content, "[http] dropped, /get-actions?page=1 - 10.1.2.3:40000 - probe/1.0");
  // A refused request is not counted: the ratio stays.
  EXPECT_NEAR(h.breaker->DropRatio(), 1.0 / 7, 1e-9);
  h.random = 1.0 / 7 + 1e-6;
  EXPECT_EQ(h.Send(failing), 500);

  // Ten seconds later the window has forgotten the failures.
  h.now += milliseconds(10250);
  EXPECT_EQ(h.breaker->DropRatio(), 0);
  FakeHandler healthy;
  h.random = 0;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Send(healthy), 200);
  EXPECT_EQ(h.breaker->DropRatio(), 0);
  // The first 9 characters of the stored entry precede the text the stage passed to MarkFailure.
  EXPECT_EQ(h.breaker->RecentErrors().front().substr(9), "500 Internal Server Error");
}

TEST(BreakerStageTest, ClientErrorsAndTimeoutsCountAsTheyShould) {
  struct Case {
    int status;
    bool failure;
  };
  // Statuses up to 499 count as successes and 5xx as failures, following the stage's status < 500
  // rule.
  for (const Case& c : {Case{404, false}, Case{413, false}, Case{499, false}, Case{503, true}, Case{502, true}}) {
    SCOPED_TRACE(c.status);
    BreakerHarness h;
    FakeHandler handler;
    handler.status = c.status;
    for (int i = 0; i < 10; ++i) h.Send(handler);
    EXPECT_EQ(h.breaker->DropRatio() > 0, c.failure);
  }
}

struct ShedHarness {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  int64_t cpu = 0;
  std::shared_ptr<shedding::Shedder> shedder = std::make_shared<shedding::Shedder>(
      shedding::Options{.cpu_threshold = 900, .cpu = [this] { return cpu; }, .now = [this] { return now; }});
  std::shared_ptr<stat::RequestStats> stats = std::make_shared<stat::RequestStats>("api");
  SheddingStage stage{shedder, stats};
};

TEST(SheddingStageTest, DropsUnderSyntheticLoadAndCountsOnlyRealCompletions) {
  ShedHarness h;
  FakeHandler holder;
  holder.hold = true;
  std::vector<Completion> completions(40);
  // All 40 requests are held, so none has completed yet.
  for (auto& c : completions) h.stage.Handle(Request(), holder.Next(), c.Fn());
  EXPECT_EQ(h.shedder->Flying(), 40);

  // Inner 503s leave the flight and add nothing to the window.
  for (int i = 0; i < 10; ++i) {
    // Setting 503 after the handler wrote 200 makes the stage see a 503 at completion, so it calls
    // Fail rather than Pass.
    auto [ex, done] = std::move(holder.held.back());
    holder.held.pop_back();
    ex->resp.status = 503;
    done(nullptr);
  }
  EXPECT_EQ(h.shedder->Flying(), 30);
  h.now += milliseconds(100);
  // With only 503s completed, nothing has passed yet, and the shedder reports these values.
  EXPECT_EQ(h.shedder->MaxPass(), 1);
  EXPECT_DOUBLE_EQ(h.shedder->MinRt(), 1000);

  // A reading of 960 is above the threshold of 900, which together with the state built above
  // makes the shedder drop.
  h.cpu = 960;
  auto dropped = Request();
  Completion c;
  FakeHandler handler;
  auto logs = CaptureLogs([&] { h.stage.Handle(dropped, handler.Next(), c.Fn()); });
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(dropped->resp.status, 503);
  EXPECT_EQ(dropped->resp.body, "");
  std::vector<std::string> errors;
  for (const auto& e : logs) {
    if (e.level == "error") errors.push_back(e.content);
  }
  // The first error is the shedder's drop reason and the second the dropped line; other levels are
  // filtered out.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("dropreq, cpu: 960, maxPass: 1, minRt: 1000.00, hot: false, flying: 30, avgFlying: ", 0),
            0u)
      << errors[0];
  EXPECT_EQ(errors[1], "[http] dropped, /get-actions?page=1 - 10.1.2.3:40000 - probe/1.0");

  // Successful completions enter the window.
  holder.ReleaseAll();
  EXPECT_EQ(h.shedder->Flying(), 0);
  h.now += milliseconds(100);
  // The 30 successful completions in the same window now show as the maximum passes.
  EXPECT_EQ(h.shedder->MaxPass(), 30);
  auto report = h.stats->Take();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->drops, 1);
}

}  // namespace
}  // namespace platform::chain
