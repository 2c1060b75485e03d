/*
 * Unit tests for the wait helpers. They cover the table that maps poll events to ready bits, the
 * earliest-bound and expiry rules of WaitPlan, how PlanWait picks the I/O timeout, and PollWait
 * itself. PollWait runs against a connected socket pair and a Waker, ending on an event, on each
 * kind of bound, and on a cancellation delivered through the waker.
 */
#include "platform/sql/wait.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace platform::sql {
namespace {

using std::chrono::milliseconds;

TEST(ReadyBitsTest, MapsPollEventsToWhatTheCallAskedFor) {
  struct Case {
    int status;
    short revents;
    int want;
  };
  // Each row gives the asked status, what poll reported, and the ready bits expected back.
  const Case cases[] = {
      {MYSQL_WAIT_READ, POLLIN, MYSQL_WAIT_READ},
      {MYSQL_WAIT_WRITE, POLLOUT, MYSQL_WAIT_WRITE},
      {MYSQL_WAIT_READ | MYSQL_WAIT_WRITE, POLLOUT, MYSQL_WAIT_WRITE},
      {MYSQL_WAIT_READ | MYSQL_WAIT_WRITE, POLLIN | POLLOUT, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE},
      // A dead socket wakes every direction asked for, so the library meets the failure.
      {MYSQL_WAIT_READ, POLLHUP, MYSQL_WAIT_READ},
      {MYSQL_WAIT_READ | MYSQL_WAIT_WRITE, POLLERR, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE},
      {MYSQL_WAIT_WRITE, POLLNVAL, MYSQL_WAIT_WRITE},
      {MYSQL_WAIT_EXCEPT | MYSQL_WAIT_READ, POLLPRI, MYSQL_WAIT_EXCEPT},
      // An event not asked for still hands the socket back in the asked direction.
      {MYSQL_WAIT_READ | MYSQL_WAIT_TIMEOUT, POLLOUT, MYSQL_WAIT_READ},
      {MYSQL_WAIT_EXCEPT, POLLHUP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " revents " << c.revents);
    EXPECT_EQ(ReadyBits(c.status, c.revents), c.want);
  }
}

TEST(WaitPlanTest, EndIsTheEarliestBoundAndExpiryNamesIt) {
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point past = t0 - milliseconds(1), future = t0 + milliseconds(1000);
  struct Case {
    const char* name;
    WaitPlan plan;
    int want_ready;
    const char* want_error;  // null: no error
  };
  // Each plan lists status, deadline, limit, io_end and lib_end in that order. Every bound is
  // checked against t0, where past is 1 ms before it and future is 1 s after it.
  const Case cases[] = {
      {"nothing due", {MYSQL_WAIT_READ, future, future, future, future}, 0, nullptr},
      {"library timer",
       {MYSQL_WAIT_READ | MYSQL_WAIT_TIMEOUT, std::nullopt, std::nullopt, std::nullopt, past},
       MYSQL_WAIT_TIMEOUT,
       nullptr},
      // The library's timer is its own business even when the caller's time is up.
      {"library timer first", {MYSQL_WAIT_TIMEOUT, past, past, past, past}, MYSQL_WAIT_TIMEOUT, nullptr},
      {"deadline", {MYSQL_WAIT_READ, past, past, past, std::nullopt}, 0, "context deadline exceeded"},
      {"call limit", {MYSQL_WAIT_READ, future, past, std::nullopt, std::nullopt}, 0, "i/o timeout"},
      {"read timeout", {MYSQL_WAIT_READ, std::nullopt, std::nullopt, past, future}, 0, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready = 0;
    Error err = c.plan.Expired(t0, &ready);
    EXPECT_EQ(ready, c.want_ready);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), c.want_error);
    }
  }
  // End is the earliest bound that is set: 30 ms, none, 20 ms and 40 ms after t0 give 20 ms. An
  // empty plan has no bound.
  WaitPlan plan{MYSQL_WAIT_READ, t0 + milliseconds(30), std::nullopt, t0 + milliseconds(20), t0 + milliseconds(40)};
  EXPECT_EQ(plan.End(), t0 + milliseconds(20));
  EXPECT_EQ(WaitPlan{}.End(), Clock::time_point::max());
}

TEST(WaitPlanTest, TakesTheShorterIoTimeoutOfTheDirectionsAsked) {
  auto ctx = Context::Background();
  const Clock::time_point before = Clock::now();
  // nullptr stands in for the connection because no MYSQL_WAIT_TIMEOUT bit is asked, so PlanWait
  // never reads it. The background context has no deadline, so only io_end gets set.
  WaitPlan both =
      PlanWait(ctx, nullptr, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE, std::nullopt, milliseconds(50000), milliseconds(1000));
  ASSERT_TRUE(both.io_end.has_value());
  // io_end follows the 1 s write timeout, not the 50 s read timeout; the two checks allow for the
  // time that passes after before was taken.
  EXPECT_GE(*both.io_end, before + milliseconds(1000));
  EXPECT_LT(*both.io_end, before + milliseconds(50000));
  EXPECT_FALSE(both.deadline.has_value());
  EXPECT_FALSE(both.lib_end.has_value());

  WaitPlan read_only = PlanWait(ctx, nullptr, MYSQL_WAIT_READ, std::nullopt, milliseconds(0), milliseconds(1000));
  EXPECT_FALSE(read_only.io_end.has_value()) << "a zero read timeout means none; the write timeout is not asked";
}

// A connected pair of sockets standing for the server connection.
class PollWaitTest : public testing::Test {
 protected:
  // fds_[0] plays the client end, and writing to fds_[1] makes it readable.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  Waker waker_;
};

TEST_F(PollWaitTest, ReturnsTheEventsSeen) {
  // With one byte waiting and an empty send buffer, fds_[0] is both readable and writable, so both
  // asked bits come back and poll returns at once.
  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  WaitPlan plan;
  plan.status = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;
  plan.limit = Clock::now() + milliseconds(5000);
  int ready = 0;
  Error err = PollWait(Context::Background(), plan, fds_[0], waker_, &ready);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ready, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
}

TEST_F(PollWaitTest, EndsWithTheBoundThatRanOut) {
  {
    WaitPlan plan;
    plan.status = MYSQL_WAIT_READ;
    // Nothing is written, so poll times out after about 20 ms and Expired reports the call limit.
    plan.limit = Clock::now() + milliseconds(20);
    int ready = 0;
    Error err = PollWait(Context::Background(), plan, fds_[0], waker_, &ready);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), "i/o timeout");
  }
  {
    auto ctx = Context::Background()->WithDeadlineOnly(Clock::now() + milliseconds(20));
    // Zero read and write timeouts set no io_end, so the context's deadline is the only bound.
    WaitPlan plan = PlanWait(ctx, nullptr, MYSQL_WAIT_READ, std::nullopt, milliseconds(0), milliseconds(0));
    int ready = 0;
    Error err = PollWait(ctx, plan, fds_[0], waker_, &ready);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), "context deadline exceeded");
  }
  {
    WaitPlan plan;
    plan.status = MYSQL_WAIT_READ | MYSQL_WAIT_TIMEOUT;
    // When the library's timer runs out, that is not an error: ready carries MYSQL_WAIT_TIMEOUT
    // back to the caller.
    plan.lib_end = Clock::now() + milliseconds(20);
    int ready = 0;
    Error err = PollWait(Context::Background(), plan, fds_[0], waker_, &ready);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ready, MYSQL_WAIT_TIMEOUT);
  }
}

TEST_F(PollWaitTest, CancellationWakesTheWaitAtOnce) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto made = Context::Background()->WithCancel();
  ContextPtr ctx = made.first;
  auto cancel = made.second;
  // The cancel callback reaches the blocked poll only through the waker's eventfd. PollWait then
  // drains it and finds the context's error.
  CancelRegistration wake = ctx->OnCancel([this](const Error&) { waker_.Wake(); });
  // Only a backstop: a waker that does not wake the poll shows as this timeout.
  WaitPlan plan;
  plan.status = MYSQL_WAIT_READ;
  plan.limit = Clock::now() + milliseconds(10000);
  std::thread canceller([&cancel] {
    // The delay lets PollWait reach its blocking poll before the cancel arrives.
    std::this_thread::sleep_for(milliseconds(20));
    cancel(CanceledError());
  });
  int ready = 0;
  Error err = PollWait(ctx, plan, fds_[0], waker_, &ready);
  canceller.join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "context canceled");
  // No socket event was seen, so ready stays at its initial 0.
  EXPECT_EQ(ready, 0);
}

}  // namespace
}  // namespace platform::sql
