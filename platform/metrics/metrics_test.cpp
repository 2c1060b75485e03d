/*
 * Tests the metrics registry. They check that nothing is recorded before Enable, the exact
 * exposition of counters and histograms including escaping, and that a vector registered twice
 * under one name is shared. They also check updates from several threads and, when promtool is
 * installed, that promtool accepts the output. Enable is process-wide and is never undone, so the
 * first test only sees the disabled state when it runs before the others in its process.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/test_servers.h"

namespace platform::metrics {
namespace {

// Runs first in a whole-binary run; under CTest every test is its own process.
TEST(MetricsTest, RecordsNothingBeforeEnable) {
  // Vectors can be created while metrics are disabled; only their updates are dropped.
  auto c = NewCounterVec(VecOpts{"early", {}, "total", "h", {"k"}, {}});
  auto h = NewHistogramVec(VecOpts{"early", {}, "ms", "h", {"k"}, {1}});
  ASSERT_FALSE(Enabled());
  c->Inc({"a"});
  h->Observe(0.5, {"a"});
  // The family's HELP and TYPE lines are already present, so the checks look for a series line or
  // a bucket line instead.
  std::string text = Render();
  EXPECT_EQ(text.find("early_total{"), std::string::npos) << text;
  EXPECT_EQ(text.find("early_ms_bucket"), std::string::npos) << text;

  Enable();
  c->Inc({"a"});
  // The value is 1, not 2, because the Inc before Enable left no trace.
  EXPECT_NE(Render().find("early_total{k=\"a\"} 1\n"), std::string::npos);
}

TEST(MetricsTest, ExpositionOfCountersAndHistograms) {
  Enable();
  // The help text and the second label value contain a backslash, a quote or a newline, which
  // checks both escaping modes.
  auto c = NewCounterVec(VecOpts{"svc", "requests", "code_total", "codes \\ of\nrequests", {"path", "code"}, {}});
  c->Inc({"/a", "200"});
  c->Add(2.5, {"/a", "200"});
  c->Inc({"q\"x\\y\nz", "500"});
  c->Inc({"/a"});             // wrong arity: dropped
  c->Add(-1, {"/a", "200"});  // counters only go up

  auto h = NewHistogramVec(VecOpts{"svc", {}, "duration_ms", "durations", {"m"}, {10, 5, 25}});
  for (double v : {1.0, 5.0, 7.0, 30.0}) {
    h->Observe(v, {"GET"});
  }

  // The counter series /a,200 holds 1 + 2.5 = 3.5, and the one-value call and the negative Add
  // change nothing. Bounds given as 10, 5, 25 render sorted, so the values 1, 5, 7 and 30 give
  // buckets 2, 3 and 3, +Inf 4, and a sum of 43.
  std::string text = Render();
  EXPECT_NE(text.find("# HELP svc_requests_code_total codes \\\\ of\\nrequests\n"
                      "# TYPE svc_requests_code_total counter\n"
                      "svc_requests_code_total{path=\"/a\",code=\"200\"} 3.5\n"
                      "svc_requests_code_total{path=\"q\\\"x\\\\y\\nz\",code=\"500\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP svc_duration_ms durations\n"
                      "# TYPE svc_duration_ms histogram\n"
                      "svc_duration_ms_bucket{m=\"GET\",le=\"5\"} 2\n"
                      "svc_duration_ms_bucket{m=\"GET\",le=\"10\"} 3\n"
                      "svc_duration_ms_bucket{m=\"GET\",le=\"25\"} 3\n"
                      "svc_duration_ms_bucket{m=\"GET\",le=\"+Inf\"} 4\n"
                      "svc_duration_ms_sum{m=\"GET\"} 43\n"
                      "svc_duration_ms_count{m=\"GET\"} 4\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, SameNameSharesTheVector) {
  Enable();
  VecOpts opts{{}, {}, "shared_total", "h", {"k"}, {}};
  auto a = NewCounterVec(opts);
  auto b = NewCounterVec(opts);
  a->Inc({"x"});
  // Both handles reach one series, so x reads 2.
  b->Inc({"x"});
  // A conflicting label set works but stays out of the exposition.
  auto other = NewCounterVec(VecOpts{{}, {}, "shared_total", "h", {"other"}, {}});
  other->Inc({"y"});
  std::string text = Render();
  EXPECT_NE(text.find("shared_total{k=\"x\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("other=\"y\""), std::string::npos) << text;
}

TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  Enable();
  auto c = NewCounterVec(VecOpts{{}, {}, "concurrent_total", "h", {"k"}, {}});
  auto h = NewHistogramVec(VecOpts{{}, {}, "concurrent_ms", "h", {"k"}, {1, 2}});
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        c->Inc({"all"});
        c->Inc({own});
        // i % 3 yields 0, 1 and 2, which fills both finite buckets of bounds 1 and 2.
        h->Observe(i % 3, {"all"});
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::string text = Render();
  EXPECT_NE(text.find("concurrent_total{k=\"all\"} " + std::to_string(kThreads * kPerThread) + "\n"), std::string::npos)
      << text;
  // Thread 3's own series must hold exactly its kPerThread increments.
  EXPECT_NE(text.find("concurrent_total{k=\"3\"} " + std::to_string(kPerThread) + "\n"), std::string::npos);
  EXPECT_NE(text.find("concurrent_ms_count{k=\"all\"} " + std::to_string(kThreads * kPerThread) + "\n"),
            std::string::npos);
}

TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    ACTION_SKIP_UNLESS_REQUIRED("tools", "promtool not installed");
  }
  Enable();
  NewCounterVec(VecOpts{"http_server", "requests", "code_total", "codes", {"path", "code", "method"}, {}})
      ->Inc({"/from/:name", "200", "GET"});
  NewHistogramVec(
      VecOpts{"http_server", "requests", "duration_ms", "ms", {"path", "method"}, {5, 10, 25, 50, 100, 250, 500, 1000}})
      ->Observe(12, {"/get-actions", "GET"});
  // A help text and a label value with a quote, a backslash and a newline, plus a histogram with
  // no labels and default buckets, cover the edge cases of the format.
  NewCounterVec(VecOpts{{}, {}, "odd_labels_total", "quotes \" and \\ and\nlines", {"v"}, {}})->Inc({"a\"b\\c\nd"});
  NewHistogramVec(VecOpts{{}, {}, "no_labels_seconds", "defaults", {}, {}})->Observe(0.3, {});

  // A directory named after the process id keeps separate test processes from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "metrics.txt";
  std::ofstream(file) << Render();
  std::string cmd = "promtool check metrics < " + file.string() + " > " + (dir / "out.txt").string() + " 2>&1";
  // std::system returns a wait status, so WEXITSTATUS takes promtool's exit code out of it.
  int rc = WEXITSTATUS(std::system(cmd.c_str()));
  std::ifstream in(dir / "out.txt");
  std::string line, out;
  // Exit 3 only reports naming advice; the names here are fixed by the
  // dashboards, so only that kind of finding is accepted.
  while (std::getline(in, line)) {
    out += line + "\n";
    if (!line.empty()) {
      EXPECT_TRUE(line.ends_with("metric names should not contain abbreviated units")) << line;
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(rc == 0 || rc == 3) << out;
}

}  // namespace
}  // namespace platform::metrics
