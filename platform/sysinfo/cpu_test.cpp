/*
 * Tests the CPU meter's moving average, the cgroup quota readers for both cgroup versions, the
 * thread count capped by affinity, and the process statistics. The cgroup tests build a fake
 * cgroup tree and a fake /proc/self/cgroup in a temporary directory and pass both paths in, so no
 * real control group is read. The affinity test narrows this process's own mask and restores it
 * before any expectation can fail. The last test starts the process-wide sampler and stops it at
 * the end.
 */
#include "platform/sysinfo/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/test_dir.h"

namespace platform::sysinfo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(CpuMeterTest, AveragesUsageOverTheUsableCpus) {
  struct Case {
    double cpus;
    double busy;  // CPUs kept busy
    int64_t settled;
  };
  // Each case gives the settled value for busy CPUs over usable CPUs, e.g. {2, 1, 500}: 250 ms of
  // CPU per 250 ms of wall on 2 CPUs is 500. The last case expects use above the CPU count to
  // settle at 1000, not 3000.
  const Case cases[] = {{1, 1, 1000}, {2, 1, 500}, {1.5, 0.75, 500}, {4, 0, 0}, {1, 3, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus, " + std::to_string(c.busy) + " busy");
    CpuMeter meter(c.cpus);
    // The first reading only sets the baseline, so the average is still 0.
    EXPECT_EQ(meter.Sample(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)), 0);
    auto wall = milliseconds(250);
    // CPU time per step is wall time times the busy CPUs, e.g. 1.5 CPUs with 0.75 busy gives 187.5
    // ms per 250 ms, which is 500.
    auto cpu = std::chrono::duration_cast<std::chrono::nanoseconds>(wall * c.busy);
    int64_t first = meter.Sample(cpu, wall);
    // One sample moves the average by a twentieth of the way.
    EXPECT_EQ(first, std::llround(c.settled * 0.05));
    int64_t value = first;
    // Readings are cumulative, so every step has the same delta; after 400 steps the old weight
    // 0.95^400 is negligible, and the average rounds to exactly the settled value.
    for (int i = 2; i <= 400; ++i) {
      value = meter.Sample(cpu * i, wall * i);
    }
    EXPECT_EQ(value, c.settled);
  }
}

class CgroupTest : public ::testing::Test {
 protected:
  void Write(const fs::path& rel, const std::string& text) {
    // Parent directories are created so that nested cgroup files such as app/svc/cpu.max can be
    // written; the temporary stream is closed at the end of the statement, before anything reads
    // the file.
    fs::create_directories((tmp_.path() / rel).parent_path());
    std::ofstream(tmp_.path() / rel) << text;
  }
  std::string Root() const { return tmp_.path().string(); }
  std::string Proc() const { return (tmp_.path() / "proc-cgroup").string(); }

  platform::testing::TempDir tmp_;
};

TEST_F(CgroupTest, ReadsTheQuotaOfVersionTwo) {
  // A version 2 line ("0::path") names the group directory under the root; the root's "max" quota
  // means no limit, and the group has no cpu.max yet.
  Write("proc-cgroup", "0::/app/svc\n");
  Write("cpu.max", "max 100000\n");
  EXPECT_EQ(CpuQuota(Root(), Proc()), std::nullopt);
  Write("app/svc/cpu.max", "250000 100000\n");
  EXPECT_EQ(CpuQuota(Root(), Proc()), 2.5);
  // 2.5 rounds down to 2, capped by the CPUs this machine allows.
  EXPECT_EQ(IoThreadsFromQuota(Root(), Proc()), std::min(2, AllowedCpus()));
  // A tighter limit on a parent group wins.
  Write("app/cpu.max", "50000 100000\n");
  EXPECT_EQ(CpuQuota(Root(), Proc()), 0.5);
  // 0.5 rounds down to 0 and is raised to the minimum of 1.
  EXPECT_EQ(IoThreadsFromQuota(Root(), Proc()), 1);
}

TEST_F(CgroupTest, ReadsTheQuotaOfVersionOne) {
  // Version 1 lines are "id:controllers:path"; the cpu line's controller list "cpu,cpuacct" is the
  // directory under the root, and a quota of -1 means no limit.
  Write("proc-cgroup", "4:memory:/x\n3:cpu,cpuacct:/job\n");
  Write("cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  Write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CpuQuota(Root(), Proc()), std::nullopt);
  Write("cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n");
  EXPECT_EQ(CpuQuota(Root(), Proc()), 3.0);
  EXPECT_EQ(IoThreadsFromQuota(Root(), Proc()), std::min(3, AllowedCpus()));
}

TEST_F(CgroupTest, WithoutAQuotaUsesTheAllowedCpus) {
  // The process sits at the root group, and no cpu.max exists there, so there is no quota.
  Write("proc-cgroup", "0::/\n");
  EXPECT_EQ(IoThreadsFromQuota(Root(), Proc()), AllowedCpus());

  // Pinned to one CPU, as taskset does: one thread even under a larger quota.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The one CPU kept comes from the saved mask, so the process can still run on it.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  Write("cpu.max", "400000 100000\n");
  // Both results are taken before restoring the mask, and checked only after it, so a failed
  // expectation never leaves the process pinned; the quota of 4 is capped to 1.
  int pinned_quota = IoThreadsFromQuota(Root(), Proc());
  int pinned_allowed = AllowedCpus();
  ::sched_setaffinity(0, sizeof(saved), &saved);
  EXPECT_EQ(pinned_allowed, 1);
  EXPECT_EQ(pinned_quota, 1);
}

TEST(ProcessStatTest, CpuTimeGrowsWhileTheProcessWorks) {
  auto start = ProcessCpuTime();
  volatile uint64_t sink = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // CPU time advances in coarse ticks, so work continues until it moves, bounded by 20 s; the
  // volatile sink keeps the loop from being optimized away.
  while (ProcessCpuTime() == start && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 1000000; ++i) {
      sink = sink + i;
    }
  }
  EXPECT_GT(ProcessCpuTime(), start);
}

TEST(ProcessStatTest, StatLineShowsThisProcess) {
  SetCpuUsageForTest(321);
  std::string line = ProcessStatLine();
  double rss = 0;
  double peak = 0;
  double vm = 0;
  int gc = -1;
  // The literal "321m" checks the fixed usage; sscanf returns 4 only when every field parses.
  ASSERT_EQ(std::sscanf(line.c_str(), "CPU: 321m, MEMORY: Alloc=%lfMi, TotalAlloc=%lfMi, Sys=%lfMi, NumGC=%d", &rss,
                        &peak, &vm, &gc),
            4)
      << line;
  char again[160];
  // Printing the parsed values back with %.1f and comparing checks the exact one-decimal format
  // and that NumGC is 0.
  std::snprintf(again, sizeof again, "CPU: 321m, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=0", rss,
                peak, vm);
  EXPECT_EQ(line, again);
  EXPECT_GT(rss, 0);
  EXPECT_GE(peak, rss);
  EXPECT_GE(vm, rss);
}

TEST(ProcessStatTest, FixedUsageSurvivesTheSampler) {
  StartSampler({});
  SetCpuUsageForTest(777);
  // 600 ms spans at least two 250 ms samples, which would replace the value if fixing it did not
  // stop the sampler.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(CpuUsage(), 777);
  StopSampler();
}

}  // namespace
}  // namespace platform::sysinfo
