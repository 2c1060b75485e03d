/*
 * Works out how many CPUs the process may use, from its affinity and from cgroup v2 or v1 quotas
 * found along its cgroup path. A background sampler started by StartSampler reads the process's
 * CPU time from /proc every 250 ms. CpuMeter smooths those readings into thousandths of the usable
 * CPUs, which are published in g_cpu for CpuUsage. The sampler also calls an optional hook about
 * once a minute, until StopSampler stops and joins it. ProcessStatLine combines that usage with
 * memory figures from /proc/self/status.
 */
#include "platform/sysinfo/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace platform::sysinfo {
namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(250);
constexpr auto kLineEvery = std::chrono::seconds(60);

// g_cpu_fixed stops the sampler from overwriting a value set by SetCpuUsageForTest.
std::atomic<int64_t> g_cpu{0};
std::atomic<bool> g_cpu_fixed{false};

struct Task {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::function<void()> every_minute;
  std::thread thread;
};
std::mutex g_task_mu;
// g_task is created by StartSampler and taken away by StopSampler, both under g_task_mu.
Task* g_task = nullptr;

// Nullopt when the file cannot be opened (no cgroup, no /proc).
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "quota period" of cgroup v2 cpu.max; nullopt for "max" or no file.
std::optional<double> ReadCpuMax(const std::string& path) {
  std::optional<std::string> text = ReadFile(path);
  if (!text) {
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string quota;
  double period = 0;
  // For example, "150000 100000" gives 1.5 CPUs; "max" or a non-positive period means no limit.
  if (!(in >> quota >> period) || quota == "max" || period <= 0) {
    return std::nullopt;
  }
  double q = std::atof(quota.c_str());
  return q > 0 ? std::optional<double>(q / period) : std::nullopt;
}

std::optional<double> ReadCfs(const std::string& dir) {
  std::optional<std::string> quota = ReadFile(dir + "/cpu.cfs_quota_us");
  // The period file is read only when a quota file exists. A non-positive quota or period gives no
  // limit.
  std::optional<std::string> period = quota ? ReadFile(dir + "/cpu.cfs_period_us") : std::nullopt;
  if (!period) {
    return std::nullopt;
  }
  double q = std::atof(quota->c_str());
  double p = std::atof(period->c_str());
  return q > 0 && p > 0 ? std::optional<double>(q / p) : std::nullopt;
}

// The directories from `path` up to the root, deepest first.
std::vector<std::string> Ancestors(const std::string& root, std::string path) {
  std::vector<std::string> dirs;
  // For example, root "/sys/fs/cgroup" and path "/a/b" give ".../a/b", then ".../a", then the root
  // itself.
  while (!path.empty() && path != "/") {
    dirs.push_back(root + path);
    path.resize(path.rfind('/'));
  }
  dirs.push_back(root);
  return dirs;
}

// Path of the process's cgroup for v2 ("0::/x") or the v1 cpu controller.
std::string CgroupPath(const std::string& proc_cgroup, bool v2) {
  std::istringstream in(ReadFile(proc_cgroup).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(':');
    // Lines have the form "id:controllers:path", and lines without two colons are skipped.
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) {
      continue;
    }
    std::string controllers = line.substr(a + 1, b - a - 1);
    bool cpu = false;
    std::istringstream parts(controllers);
    for (std::string c; std::getline(parts, c, ',');) {
      // The controller list is split on commas, so "cpu,cpuacct" matches but "cpuacct" alone does
      // not.
      cpu = cpu || c == "cpu";
    }
    if ((v2 && line.compare(0, 3, "0::") == 0) || (!v2 && cpu)) {
      return line.substr(b + 1);
    }
  }
  // When no line matches, the root cgroup is used.
  return "/";
}

double MiB(int64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

// A "Name:   123 kB" figure of /proc/self/status, in KiB.
int64_t StatusField(const std::string& status, std::string_view name) {
  size_t pos = status.find(std::string(name) + ":");
  // atoll skips the blanks after the colon and stops at " kB". A missing field counts as 0.
  return pos == std::string::npos ? 0 : std::atoll(status.c_str() + pos + name.size() + 1);
}

// The CPUs this process can use: its affinity, narrowed by a cgroup quota.
double UsableCpus(const std::string& cgroup_root = "/sys/fs/cgroup",
                  const std::string& proc_cgroup = "/proc/self/cgroup") {
  double allowed = AllowedCpus();
  if (auto quota = CpuQuota(cgroup_root, proc_cgroup)) {
    return std::min(*quota, allowed);
  }
  return allowed;
}

void RunTask(Task* task) {
  // The meter keeps the CPU count read at start, so later quota changes are not seen.
  CpuMeter meter(UsableCpus());
  auto start = std::chrono::steady_clock::now();
  auto next_line = start + kLineEvery;
  std::unique_lock<std::mutex> lock(task->mu);
  while (!task->stop) {
    auto now = std::chrono::steady_clock::now();
    int64_t usage = meter.Sample(ProcessCpuTime(), now - start);
    if (!g_cpu_fixed.load(std::memory_order_relaxed)) {
      g_cpu.store(usage, std::memory_order_relaxed);
    }
    if (now >= next_line) {
      next_line = now + kLineEvery;
      if (task->every_minute) {
        // The lock is released while the hook runs, so StopSampler can set stop without waiting
        // for the hook to finish.
        lock.unlock();
        task->every_minute();
        lock.lock();
      }
    }
    // Waking on stop lets StopSampler end the thread without waiting out the rest of the 250 ms.
    task->cv.wait_for(lock, kSampleEvery, [&] { return task->stop; });
  }
}

}  // namespace

int64_t CpuMeter::Sample(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall) {
  // The first call only records a baseline. After that, each sample is CPU time over wall time
  // times CPUs, in thousandths clamped to 0 to 1000, and it is blended in at 5 %. For example,
  // with 2 CPUs and 250 ms of CPU in 250 ms of wall time the sample is 500, so an average of 0
  // moves to 25.
  if (primed_ && wall > last_wall_) {
    double used = static_cast<double>((cpu - last_cpu_).count());
    double elapsed = static_cast<double>((wall - last_wall_).count());
    double sample = std::clamp(used / (elapsed * cpus_) * 1000.0, 0.0, 1000.0);
    average_ = 0.95 * average_ + 0.05 * sample;
  }
  primed_ = true;
  last_cpu_ = cpu;
  last_wall_ = wall;
  return static_cast<int64_t>(std::lround(average_));
}

void StartSampler(std::function<void()> every_minute) {
  std::lock_guard<std::mutex> lock(g_task_mu);
  // A second start while a sampler is running is ignored, along with its hook.
  if (g_task != nullptr) {
    return;
  }
  g_task = new Task;
  g_task->every_minute = std::move(every_minute);
  g_task->thread = std::thread(RunTask, g_task);
}

void StopSampler() {
  Task* task = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_task_mu);
    // g_task is cleared under its mutex, but the join happens outside that mutex, so a new
    // StartSampler is not held up by it.
    std::swap(task, g_task);
  }
  if (task == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(task->mu);
    task->stop = true;
  }
  task->cv.notify_all();
  task->thread.join();
  delete task;
}

int64_t CpuUsage() {
  return g_cpu.load(std::memory_order_relaxed);
}

void SetCpuUsageForTest(int64_t usage) {
  g_cpu_fixed.store(true, std::memory_order_relaxed);
  g_cpu.store(usage, std::memory_order_relaxed);
}

std::optional<double> CpuQuota(const std::string& cgroup_root, const std::string& proc_cgroup) {
  // The effective limit is the smallest one along the path.
  std::optional<double> best;
  auto take = [&](std::optional<double> q) {
    if (q && (!best || *q < *best)) {
      best = q;
    }
  };
  // cgroup v2 limits along the path are read first. v1 files are read only when no v2 limit was
  // found, under both directory names for the cpu controller.
  for (const std::string& dir : Ancestors(cgroup_root, CgroupPath(proc_cgroup, true))) {
    take(ReadCpuMax(dir + "/cpu.max"));
  }
  if (best) {
    return best;
  }
  for (const char* controller : {"/cpu", "/cpu,cpuacct"}) {
    for (const std::string& dir : Ancestors(cgroup_root + controller, CgroupPath(proc_cgroup, false))) {
      take(ReadCfs(dir));
    }
  }
  return best;
}

int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int IoThreadsFromQuota(const std::string& cgroup_root, const std::string& proc_cgroup) {
  // More I/O threads than CPUs to run them only adds lock hand-offs between
  // them (a process pinned with taskset is the common case).
  return std::max(1, static_cast<int>(std::floor(UsableCpus(cgroup_root, proc_cgroup))));
}

std::chrono::nanoseconds ProcessCpuTime() {
  std::optional<std::string> stat = ReadFile("/proc/self/stat");
  if (!stat) {
    return {};
  }
  const std::string& text = *stat;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream in(text.substr(close + 1));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // Counting starts at field 3 just after the ')'. Fields 14 and 15 are the user and system times
  // in clock ticks.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) {
      utime = std::atoll(field.c_str());
    } else if (i == 15) {
      stime = std::atoll(field.c_str());
    }
  }
  static const int64_t kTicks = std::max<long>(1, ::sysconf(_SC_CLK_TCK));
  // With 100 ticks per second, each tick is 10000000 ns.
  return std::chrono::nanoseconds((utime + stime) * (1000000000 / kTicks));
}

std::string ProcessStatLine() {
  std::string status = ReadFile("/proc/self/status").value_or("");
  char buf[160];
  // Alloc, TotalAlloc and Sys carry VmRSS, VmHWM and VmSize in MiB, and NumGC is always 0.
  std::snprintf(buf, sizeof buf, "CPU: %lldm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d",
                static_cast<long long>(CpuUsage()), MiB(StatusField(status, "VmRSS")),
                MiB(StatusField(status, "VmHWM")), MiB(StatusField(status, "VmSize")), 0);
  return buf;
}

}  // namespace platform::sysinfo
