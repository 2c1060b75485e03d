/*
 * Exercises TimeoutStage, DispatchStage, RecoveryStage and Timer by wrapping each stage around a
 * small inner handler and running the pair on a fresh exchange. The TimeoutStage cases check
 * several paths. A reply that arrives in time is copied back to the outer exchange. A deadline
 * that fires first answers 503. A client that leaves first answers 499. A context cancelled
 * beforehand never reaches the handler. A refusing dispatcher answers 503 with an empty body. A
 * websocket upgrade passes through, errors come back as values, and a null dispatcher runs the
 * stages inline. Most TimeoutStage cases end by checking that the shared Timer holds no entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/chain/chain_test_util.h"
#include "platform/chain/stages.h"

namespace platform::chain {
namespace {

using std::chrono::milliseconds;
using testing::CaptureLogs;
using testing::Gate;
using testing::MakeExchange;
using testing::RunAndWait;
using testing::ThreadDispatcher;

// Turns a stage plus the handler after it into one http::Next. The stage is captured by reference,
// so it must outlive the returned function, while `inner` is copied into it.
http::Next Around(http::Stage& stage, const http::Next& inner) {
  return [&stage, inner](const http::ExchangePtr& ex, http::Done done) { stage.Handle(ex, inner, std::move(done)); };
}

class TimeoutStageTest : public ::testing::Test {
 protected:
  // One Timer per test, handed to every stage; Pending() afterwards shows whether a stage left a
  // deadline entry behind.
  std::shared_ptr<Timer> timer_ = std::make_shared<Timer>();
  // Supplies the dispatcher through Fn(); tests call Join() before reading what a dispatched
  // handler did after the outer answer.
  ThreadDispatcher workers_;
};

// The handler writes status, headers, body and body_seen into its own exchange; all of it must
// appear on the outer exchange once done runs.
TEST_F(TimeoutStageTest, CompletionCopiesTheBufferedResponse) {
  TimeoutStage stage(std::chrono::seconds(30), workers_.Fn(), timer_);
  // Set inside the handler to prove the inner context carries a deadline even with a 30 second
  // budget.
  std::optional<Clock::time_point> seen_deadline;
  http::ExchangePtr inner_ex;
  http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
    inner_ex = ex;
    seen_deadline = ex->ctx->Deadline();
    ex->resp.headers.Set("Content-Type", "application/json");
    ex->resp.headers.Add("X-Multi", "a");
    ex->resp.headers.Add("X-Multi", "b");
    ex->resp.WriteHeader(201);
    ex->resp.Write("{}");
    ex->body_seen = "{\"a\":1}";
    done(nullptr);
  };
  auto ex = MakeExchange("POST", "/add-actions");
  // Set before the stage runs and expected unchanged afterwards, so the copy-back adds the
  // handler's headers without discarding existing ones.
  ex->resp.headers.Set("traceparent", "outer");
  EXPECT_EQ(RunAndWait(Around(stage, handler), ex), nullptr);
  ASSERT_TRUE(seen_deadline.has_value());
  EXPECT_NE(inner_ex, ex);  // the inner stages wrote into a buffer of their own
  EXPECT_EQ(ex->resp.status, 201);
  EXPECT_EQ(ex->resp.body, "{}");
  EXPECT_EQ(ex->resp.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(ex->resp.headers.GetOr("traceparent"), "outer");
  // Counted by hand because GetOr yields one value, while both Add calls must survive the copy.
  int multi = 0;
  for (const auto& [k, v] : ex->resp.headers.All()) multi += k == "X-Multi";
  EXPECT_EQ(multi, 2);
  EXPECT_EQ(ex->body_seen, "{\"a\":1}");
  // An in-time completion leaves no deadline entry in the timer.
  EXPECT_EQ(timer_->Pending(), 0u);
}

// The 30 ms deadline expires while the handler is parked on the gate, so the outer answer comes
// first and everything the handler does afterwards must be ignored.
TEST_F(TimeoutStageTest, DeadlineAnswers503AndDropsLaterWrites) {
  TimeoutStage stage(milliseconds(30), workers_.Fn(), timer_);
  Gate gate;
  std::atomic<bool> inner_cancelled{false};
  std::promise<Error> inner_err;
  http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
    // Holds the worker until the test has checked the 503, forcing the deadline to win.
    gate.Wait();
    inner_cancelled = ex->ctx->Done();
    inner_err.set_value(ex->ctx->Err());
    // This write and the done call come after the outer reply and must not alter it.
    ex->resp.Write(R"({"success":true})");
    done(nullptr);
  };
  auto ex = MakeExchange("GET", "/get-actions");
  // A timeout is a reply, not an error, so the completion carries nullptr.
  EXPECT_EQ(RunAndWait(Around(stage, handler), ex), nullptr);
  EXPECT_EQ(ex->resp.status, 503);
  EXPECT_EQ(ex->resp.body, "Request Timeout");
  // The timeout reply sets no Content-Type.
  EXPECT_FALSE(ex->resp.headers.Has("Content-Type"));
  gate.Open();
  // Blocks until the handler has read its context, which by then reports deadline exceeded.
  EXPECT_TRUE(IsDeadlineExceeded(inner_err.get_future().get()));
  // Joining ensures the late Write and done have run before the outer response is checked again.
  workers_.Join();
  EXPECT_TRUE(inner_cancelled);
  EXPECT_EQ(ex->resp.status, 503);
  EXPECT_EQ(ex->resp.body, "Request Timeout");
  EXPECT_TRUE(ex->ctx->Err().ok());  // only the inner context was cancelled
}

// The handler is running when the client cancels, so the stage must answer 499 without waiting for
// it.
TEST_F(TimeoutStageTest, ClientGoneFirstAnswers499) {
  TimeoutStage stage(std::chrono::seconds(30), workers_.Fn(), timer_);
  Gate started, gate;
  std::promise<Error> inner_err;
  http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
    // Signals that the handler is running, so the cancel below hits a request in flight rather
    // than one not yet started.
    started.Open();
    gate.Wait();
    inner_err.set_value(ex->ctx->Err());
    done(nullptr);
  };
  auto ex = MakeExchange("GET", "/get-actions");
  auto promise = std::make_shared<std::promise<void>>();
  // Calls the chain directly instead of RunAndWait so the test thread stays free to cancel while
  // the request is pending; done only fulfils the promise.
  Around(stage, handler)(ex, [promise](std::exception_ptr) { promise->set_value(); });
  started.Wait();
  ex->cancel(CanceledError());
  // Returns once the stage has answered, while the handler is still blocked on `gate`.
  promise->get_future().get();
  EXPECT_EQ(ex->resp.status, 499);
  // A client that leaves gets the same body text as a timeout, only the status differs.
  EXPECT_EQ(ex->resp.body, "Request Timeout");
  gate.Open();
  // The outer cancellation reached the inner context as a Canceled error.
  EXPECT_TRUE(IsCanceled(inner_err.get_future().get()));
  // The 30 second deadline entry is gone once the client has left.
  EXPECT_EQ(timer_->Pending(), 0u);
}

// The outer context is cancelled before the stage runs, so the stage answers 499 and never
// dispatches the handler.
TEST_F(TimeoutStageTest, AlreadyCancelledContextNeverReachesTheHandler) {
  TimeoutStage stage(std::chrono::seconds(30), workers_.Fn(), timer_);
  bool reached = false;
  http::Next handler = [&](const http::ExchangePtr&, http::Done done) {
    reached = true;
    done(nullptr);
  };
  auto ex = MakeExchange("GET", "/get-actions");
  ex->cancel(CanceledError());
  RunAndWait(Around(stage, handler), ex);
  // Joining first means a late dispatch would still have set `reached` before it is checked.
  workers_.Join();
  EXPECT_FALSE(reached);
  EXPECT_EQ(ex->resp.status, 499);
}

TEST_F(TimeoutStageTest, OverloadedDispatcherAnswers503) {
  // A dispatcher that returns false refuses the work.
  auto refuse = [](std::function<void()>) { return false; };
  TimeoutStage timed(std::chrono::seconds(30), refuse, timer_);
  DispatchStage plain(refuse);
  // Both stage kinds must answer a refusal the same way; SCOPED_TRACE names which one failed.
  for (http::Stage* stage : {static_cast<http::Stage*>(&timed), static_cast<http::Stage*>(&plain)}) {
    SCOPED_TRACE(stage->Name());
    bool reached = false;
    http::Next handler = [&](const http::ExchangePtr&, http::Done done) {
      reached = true;
      done(nullptr);
    };
    auto ex = MakeExchange("GET", "/get-actions");
    RunAndWait(Around(*stage, handler), ex);
    EXPECT_FALSE(reached);
    EXPECT_EQ(ex->resp.status, 503);
    // An empty body tells an overload apart from a timeout, whose body is "Request Timeout".
    EXPECT_EQ(ex->resp.body, "");
  }
  // A refused dispatch leaves no deadline entry behind.
  EXPECT_EQ(timer_->Pending(), 0u);
}

TEST_F(TimeoutStageTest, WebsocketUpgradeRunsWithoutDeadline) {
  // A 1 ms budget would fire almost at once, yet the upgrade request must run untimed on the
  // original exchange.
  TimeoutStage stage(milliseconds(1), workers_.Fn(), timer_);
  http::ExchangePtr seen;
  http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
    seen = ex;
    ex->resp.Write("upgraded");
    done(nullptr);
  };
  auto ex = MakeExchange("GET", "/ws", {{"Upgrade", "websocket"}});
  RunAndWait(Around(stage, handler), ex);
  EXPECT_EQ(seen, ex);
  EXPECT_FALSE(ex->ctx->Deadline().has_value());
  EXPECT_EQ(ex->resp.body, "upgraded");
}

// An exception thrown synchronously and one passed to done both come back as the completion's
// error value.
TEST_F(TimeoutStageTest, ExceptionsPassUpAsValues) {
  TimeoutStage stage(std::chrono::seconds(30), workers_.Fn(), timer_);
  http::Next sync_throw = [](const http::ExchangePtr&, http::Done) { throw std::runtime_error("sync"); };
  http::Next async_throw = [](const http::ExchangePtr&, http::Done done) {
    done(std::make_exception_ptr(std::runtime_error("async")));
  };
  for (const auto& handler : {sync_throw, async_throw}) {
    auto ex = MakeExchange("GET", "/get-actions");
    std::exception_ptr err = RunAndWait(Around(stage, handler), ex);
    ASSERT_NE(err, nullptr);
    EXPECT_THROW(std::rethrow_exception(err), std::runtime_error);
  }
}

// Without a dispatcher the inner stages run on the caller's thread; the
// deadline and the client are judged when they return.
TEST_F(TimeoutStageTest, InlineStagesAreJudgedWhenTheyReturn) {
  // One row per outcome of an inline run: whether the client leaves first, how long the handler
  // sleeps, and the expected reply.
  struct Case {
    const char* name;
    bool cancel_before;
    Clock::duration handler_takes;
    bool reaches_handler;
    int status;
    std::string body;
  };
  // With a 20 ms deadline, the 40 ms sleep finishes past it, so that row expects 503 even though
  // the handler completed normally.
  const Case cases[] = {
      {"in time", false, Clock::duration::zero(), true, 201, "{}"},
      {"past the deadline", false, milliseconds(40), true, 503, "Request Timeout"},
      {"client already gone", true, Clock::duration::zero(), false, 499, "Request Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null dispatcher makes the stage call the handler on this thread.
    TimeoutStage stage(milliseconds(20), nullptr, timer_);
    bool reached = false;
    std::optional<Clock::time_point> seen_deadline;
    http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
      reached = true;
      seen_deadline = ex->ctx->Deadline();
      std::this_thread::sleep_for(c.handler_takes);
      ex->resp.headers.Set("Content-Type", "application/json");
      ex->resp.WriteHeader(201);
      ex->resp.Write("{}");
      done(nullptr);
    };
    auto ex = MakeExchange("GET", "/from/you");
    ex->resp.headers.Set("traceparent", "outer");
    if (c.cancel_before) ex->cancel(CanceledError());
    bool completed = false;
    // The completion must run before this call returns, since nothing else is left to run it.
    Around(stage, handler)(ex, [&](std::exception_ptr err) {
      completed = true;
      EXPECT_EQ(err, nullptr);
    });
    EXPECT_TRUE(completed);  // answered before the call returned
    EXPECT_EQ(reached, c.reaches_handler);
    if (c.reaches_handler) {
      EXPECT_TRUE(seen_deadline.has_value());
    }
    EXPECT_EQ(ex->resp.status, c.status);
    EXPECT_EQ(ex->resp.body, c.body);
    EXPECT_EQ(ex->resp.headers.GetOr("traceparent"), "outer");
    // Content-Type comes only from the handler, so it must be present exactly when the handler's
    // 201 reply was kept.
    EXPECT_EQ(ex->resp.headers.Has("Content-Type"), c.status == 201);
    // The outer context is changed only by the test's own cancel; the deadline applies to the
    // inner context alone.
    EXPECT_EQ(ex->ctx->Err(), c.cancel_before ? CanceledError() : OkError());
    EXPECT_EQ(timer_->Pending(), 0u);
  }
}

// Covers three ways a handler can fail. Each must produce one error log entry of the form "(path -
// forwarded address) message" followed by a stack, and complete with no error. A handler that set
// no status gets 500; one that already wrote a status keeps it.
TEST(RecoveryStageTest, FaultsBecome500WithTheirTextAndStack) {
  struct Case {
    const char* name;
    http::Next handler;
    int status;
  };
  const Case cases[] = {
      {"thrown", [](const http::ExchangePtr&, http::Done) -> void { throw std::runtime_error("boom"); }, 500},
      {"passed to done",
       [](const http::ExchangePtr&, http::Done done) { done(std::make_exception_ptr(std::runtime_error("boom"))); },
       500},
      {"after a status",
       [](const http::ExchangePtr& ex, http::Done) -> void {
         ex->resp.WriteHeader(202);
         throw std::runtime_error("boom");
       },
       202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryStage stage;
    auto ex = MakeExchange("GET", "/from/you", {{"X-Forwarded-For", "198.51.100.4"}});
    std::exception_ptr err;
    // CaptureLogs gathers the log entries emitted while the lambda runs.
    auto logs = CaptureLogs([&] { err = RunAndWait(Around(stage, c.handler), ex); });
    // The recovery stage absorbs the fault, so nothing propagates past it.
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ex->resp.status, c.status);
    EXPECT_EQ(ex->resp.body, "");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "error");
    const std::string prefix = "(/from/you - 198.51.100.4) boom\n";
    EXPECT_EQ(logs[0].content.substr(0, prefix.size()), prefix);
    EXPECT_GT(logs[0].content.size(), prefix.size());  // the stack follows
  }
}

// Entries are scheduled out of order and one is already past due. They must run by due time, and
// the cancelled one must never run.
TEST(TimerTest, RunsDueCallbacksInOrderAndSkipsCancelled) {
  Timer timer;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto now = Clock::now();
  auto record = [&](int v) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(v);
  };
  timer.Schedule(now + milliseconds(20), [&] { record(2); });
  auto cancelled = timer.Schedule(now + std::chrono::seconds(10), [&] { record(99); });
  // Already overdue, so it runs as soon as the timer thread sees it.
  timer.Schedule(now - milliseconds(5), [&] { record(1); });
  timer.Schedule(now + milliseconds(30), [&] {
    record(3);
    last.set_value();
  });
  EXPECT_TRUE(timer.Cancel(cancelled));
  // A second cancel of the same handle finds nothing and returns false.
  EXPECT_FALSE(timer.Cancel(cancelled));
  last.get_future().get();
  // Zero, because the timer erases each entry before running its callback.
  EXPECT_EQ(timer.Pending(), 0u);
  // The callbacks ran on the timer thread, so `order` is read under the same mutex.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace platform::chain
