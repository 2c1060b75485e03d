#include "platform/shedding/shedder.h"

#include <gtest/gtest.h>

namespace platform::shedding {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Harness {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  int64_t cpu = 0;
  Shedder shedder{Options{.cpu_threshold = 900, .cpu = [this] { return cpu; }, .now = [this] { return now; }}};
};

TEST(ShedderTest, EstimatesCapacityFromFinishedBuckets) {
  Harness h;
  EXPECT_EQ(h.shedder.MaxPass(), 1);
  EXPECT_DOUBLE_EQ(h.shedder.MinRt(), 1000);
  EXPECT_EQ(h.shedder.MaxFlight(), 10);

  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(h.shedder.Allow());
    h.shedder.Pass(milliseconds(250));
  }
  h.now += milliseconds(100);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h.shedder.Allow());
    // 100.4 ms counts as 101 whole milliseconds.
    h.shedder.Pass(microseconds(100400));
  }
  h.now += milliseconds(100);
  // The bucket being filled does not count yet.
  ASSERT_TRUE(h.shedder.Allow());
  h.shedder.Pass(milliseconds(1));

  EXPECT_EQ(h.shedder.MaxPass(), 8);
  EXPECT_DOUBLE_EQ(h.shedder.MinRt(), 101);
  EXPECT_EQ(h.shedder.MaxFlight(), 8);  // 8 x 10/s x 0.101 s

  h.now += milliseconds(100);
  EXPECT_DOUBLE_EQ(h.shedder.MinRt(), 1);
  EXPECT_EQ(h.shedder.MaxFlight(), 1);

  // Everything older than the 50 buckets of the window is forgotten.
  h.now += milliseconds(5000);
  EXPECT_EQ(h.shedder.MaxPass(), 1);
  EXPECT_DOUBLE_EQ(h.shedder.MinRt(), 1000);
  EXPECT_EQ(h.shedder.Flying(), 0);
}

TEST(ShedderTest, FailLeavesFlightWithoutEnteringTheWindow) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.shedder.Allow());
  EXPECT_EQ(h.shedder.Flying(), 5);
  h.shedder.Fail();
  h.shedder.Fail();
  EXPECT_EQ(h.shedder.Flying(), 3);
  // Moving average as each request completes: 0.9 x previous + 0.1 x flying.
  EXPECT_NEAR(h.shedder.AvgFlying(), 0.9 * 0.4 + 0.3, 1e-9);
  h.now += milliseconds(100);
  EXPECT_EQ(h.shedder.MaxPass(), 1);
  EXPECT_DOUBLE_EQ(h.shedder.MinRt(), 1000);
}

TEST(ShedderTest, DropsOnlyWhenHotAndBothFlyingFiguresExceedCapacity) {
  Harness h;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.shedder.Allow());

  // Hot CPU, 100 in flight over a capacity of 10, but the average is still 0.
  h.cpu = 950;
  ASSERT_TRUE(h.shedder.Allow());
  h.shedder.Fail();  // flying 100, avg 10.0: not above the capacity
  ASSERT_TRUE(h.shedder.Allow());
  h.shedder.Fail();  // flying 100, avg 19.0
  h.shedder.Fail();  // flying 99, avg 27.0

  // A cool CPU admits whatever the flight, even right after hot readings
  // that dropped nothing.
  h.cpu = 900;
  ASSERT_TRUE(h.shedder.Allow());
  h.shedder.Fail();  // flying 99, avg 34.2

  h.cpu = 901;
  DropInfo info;
  ASSERT_FALSE(h.shedder.Allow(&info));
  EXPECT_EQ(h.shedder.Flying(), 99);
  EXPECT_EQ(FormatDrop(info),
            "dropreq, cpu: 901, maxPass: 1, minRt: 1000.00, hot: false, flying: 99, avgFlying: 34.20");
}

TEST(ShedderTest, StaysHotForOneSecondAfterTheLastHotReadingOnceItDropped) {
  Harness h;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(h.shedder.Allow());
  for (int i = 0; i < 10; ++i) h.shedder.Fail();  // flying 40, avg well above 10

  h.cpu = 1000;
  ASSERT_FALSE(h.shedder.Allow());
  h.cpu = 100;
  h.now += milliseconds(999);
  DropInfo info;
  ASSERT_FALSE(h.shedder.Allow(&info));
  EXPECT_TRUE(info.hot);
  EXPECT_EQ(info.cpu, 100);
  h.now += milliseconds(1);
  EXPECT_TRUE(h.shedder.Allow());
}

}  // namespace
}  // namespace platform::shedding
