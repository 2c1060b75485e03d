/*
 * Checks the breaker with a fixed clock and a settable random draw, so ratios, refusals and window
 * expiry are exact. The tests cover the formula, accepts offsetting failures, expiry once the
 * 10-second window has passed, the five-entry error trail and the registry's identity per name.
 */
#include "platform/breaker/breaker.h"

#include <gtest/gtest.h>

namespace platform::breaker {
namespace {

struct FakeClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
};

Options TestOptions(FakeClock& clock, double& draw) {
  Options o;
  // The lambdas capture by reference, so the test can move the clock and change the draw after the
  // breaker is built.
  o.now = [&clock] { return clock.now; };
  o.random = [&draw] { return draw; };
  return o;
}

TEST(BreakerTest, DropRatioFollowsFormula) {
  FakeClock clock;
  double draw = 0.0;
  Breaker b("x", TestOptions(clock, draw));
  // total - 5 must exceed 1.5 * accepts before anything is refused.
  for (int i = 0; i < 5; ++i) b.MarkFailure("boom");
  EXPECT_DOUBLE_EQ(b.DropRatio(), 0.0);
  EXPECT_TRUE(b.Allow());
  b.MarkFailure("boom");
  // 6 failures, no accepts: (6 - 5) / 7.
  EXPECT_DOUBLE_EQ(b.DropRatio(), 1.0 / 7.0);
  draw = 0.99;
  EXPECT_TRUE(b.Allow());
  draw = 0.1;
  // A draw of 0.1 is below the ratio 1/7, so the call is refused; the earlier 0.99 was above it
  // and allowed.
  EXPECT_FALSE(b.Allow());
  EXPECT_TRUE(IsOpenError(ErrServiceUnavailable()));
  EXPECT_TRUE(IsOpenError(Wrap(ErrServiceUnavailable(), "call")));
  EXPECT_FALSE(IsOpenError(NewPlainError("circuit breaker is open")));
  EXPECT_FALSE(IsOpenError(OkError()));
  EXPECT_EQ(ErrorText(ErrServiceUnavailable()), "circuit breaker is open");
}

TEST(BreakerTest, AcceptsOffsetFailuresAndWindowExpires) {
  FakeClock clock;
  double draw = 0.0;
  Breaker b("x", TestOptions(clock, draw));
  for (int i = 0; i < 4; ++i) b.MarkSuccess();
  for (int i = 0; i < 11; ++i) b.MarkFailure("x");
  // total 15: 15 - 5 - 6 = 4 -> 4/16
  EXPECT_DOUBLE_EQ(b.DropRatio(), 4.0 / 16.0);
  // 9750 ms is 39 buckets, so bucket 0, which holds all 15 calls, is still inside the 40-bucket
  // ring. 500 ms more advances 2 buckets, wrapping onto bucket 0 and clearing it.
  clock.now += std::chrono::milliseconds(9750);
  EXPECT_DOUBLE_EQ(b.DropRatio(), 4.0 / 16.0);
  clock.now += std::chrono::milliseconds(500);
  EXPECT_DOUBLE_EQ(b.DropRatio(), 0.0);
}

TEST(BreakerTest, RecentErrorsNewestFirstAtMostFive) {
  FakeClock clock;
  double draw = 0.0;
  Breaker b("x", TestOptions(clock, draw));
  for (int i = 0; i < 7; ++i) b.MarkFailure("e" + std::to_string(i));
  auto errs = b.RecentErrors();
  ASSERT_EQ(errs.size(), 5u);
  // Newest first: e6 leads and e2 is the oldest kept, since e0 and e1 were dropped.
  EXPECT_NE(errs.front().find(" e6"), std::string::npos);
  EXPECT_NE(errs.back().find(" e2"), std::string::npos);
}

TEST(RegistryTest, SameNameSameBreaker) {
  auto a = Registry::Default().Get("n");
  EXPECT_EQ(a, Registry::Default().Get("n"));
  EXPECT_NE(a, Registry::Default().Get("m"));
}

}  // namespace
}  // namespace platform::breaker
