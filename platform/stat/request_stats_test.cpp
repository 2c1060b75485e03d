/*
 * Checks one interval's summary, a report that holds only drops, the clamping of extreme
 * durations, the stat line format, and delivery to the report sink.
 */
#include "platform/stat/request_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace platform::stat {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RequestStatsTest, SummarisesAnInterval) {
  RequestStats stats("api", std::chrono::seconds(60));
  // Durations of 1 ms to 1000 ms sum to 500500 ms, so the average is 500.5 ms and each percentile
  // falls within 1 % of the matching millisecond.
  for (int ms = 1000; ms >= 1; --ms) stats.Add(milliseconds(ms));
  for (int i = 0; i < 3; ++i) stats.AddDrop();

  auto r = stats.Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "api");
  EXPECT_EQ(r->pid, ::getpid());
  EXPECT_GT(r->tm, 1600000000);
  EXPECT_NEAR(r->qps, 1000.0 / 60, 1e-9);
  EXPECT_EQ(r->drops, 3);
  EXPECT_DOUBLE_EQ(r->avg, 500.5);
  // Percentiles come from buckets less than 1 % wide.
  struct Case {
    const char* name;
    double got;
    double want;
  };
  for (const Case& c :
       {Case{"med", r->med, 500}, Case{"t90", r->t90, 900}, Case{"t99", r->t99, 990}, Case{"t99p9", r->t99p9, 999}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.got, c.want, c.want * 0.01);
  }

  // The interval starts afresh; an empty one yields nothing.
  EXPECT_FALSE(stats.Take().has_value());
  stats.Add(microseconds(90));
  stats.Add(microseconds(30));
  r = stats.Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->drops, 0);
  // Both durations are below 128 us and so fall into exact buckets. The average is (90 + 30) / 2 =
  // 60 us, the median (rank 1) is 30 us, and rank 2 is 90 us.
  EXPECT_DOUBLE_EQ(r->avg, 0.06);
  EXPECT_DOUBLE_EQ(r->med, 0.03);
  EXPECT_DOUBLE_EQ(r->t99p9, 0.09);
}

TEST(RequestStatsTest, DropsAloneStillMakeAReport) {
  RequestStats stats("host:8888", std::chrono::seconds(10));
  stats.AddDrop();
  auto r = stats.Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->drops, 1);
  EXPECT_EQ(r->qps, 0);
  EXPECT_EQ(r->med, 0);
}

TEST(RequestStatsTest, ExtremeDurationsStayInRange) {
  RequestStats stats("api");
  // 9600 hours lands in the clamped last bucket. The negative duration counts as 0 us, so rank 1
  // of 2 is 0 and rank 2 is the clamped value.
  stats.Add(std::chrono::hours(24 * 400));
  stats.Add(milliseconds(-5));
  auto r = stats.Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->med, 0);
  EXPECT_GT(r->t99, 2e9);  // clamped near 2^41 us, about 25 days
}

TEST(RequestStatsTest, LineAndSink) {
  Report r{.name = "action-api",
           .qps = 12.345,
           .drops = 2,
           .avg = 3.25,
           .med = 2.0,
           .t90 = 7.06,
           .t99 = 15.5,
           .t99p9 = 120.04};
  EXPECT_EQ(FormatLine(r),
            "(action-api) - qps: 12.3/s, drops: 2, avg time: 3.2ms, med: 2.0ms, 90th: 7.1ms, 99th: 15.5ms, "
            "99.9th: 120.0ms");

  std::vector<Report> got;
  SetReportSink([&](const Report& rep) { got.push_back(rep); });
  RequestStats stats("action-api");
  // Only the second Flush reaches the sink: the first had nothing to report, and the third comes
  // after the sink was removed.
  stats.Flush();  // nothing arrived: no report
  stats.Add(milliseconds(4));
  stats.Flush();
  SetReportSink({});
  stats.Add(milliseconds(4));
  stats.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "action-api");
  EXPECT_NEAR(got[0].avg, 4, 1e-9);
}

}  // namespace
}  // namespace platform::stat
