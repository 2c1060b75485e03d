#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the process may use and uses of the machine: the CPU quota that sizes
// the I/O threads and the CPU usage that load shedding reads. Nothing here
// logs, so the HTTP server and the shedder need no logger for it.
namespace platform::sysinfo {

// Starts the sampling task once per process (later calls do nothing): it
// samples the CPU usage every 250 ms and calls `every_minute` (may be empty)
// every 60 s, on the task's thread and outside its lock.
void StartSampler(std::function<void()> every_minute);
// Stops the task; it runs until exit otherwise.
void StopSampler();

// Moving average of the process's CPU use in thousandths of the CPUs it may
// use (1000: all of them busy).
int64_t CpuUsage();
// Fixes what CpuUsage returns from now on (the sampler no longer changes it).
void SetCpuUsageForTest(int64_t usage);

// CPUs the control group grants (quota / period, e.g. 1.5); nullopt when no
// quota is set. Reads cgroup v2 cpu.max along the process's cgroup path, or
// the v1 cfs quota.
std::optional<double> CpuQuota(const std::string& cgroup_root = "/sys/fs/cgroup",
                               const std::string& proc_cgroup = "/proc/self/cgroup");
// CPUs this process may run on (its affinity mask, as taskset sets it).
int AllowedCpus();
// Tasks to run in parallel: the quota rounded down, at least 1 and at most the
// allowed CPUs; without a quota, the allowed CPUs.
int IoThreadsFromQuota(const std::string& cgroup_root = "/sys/fs/cgroup",
                       const std::string& proc_cgroup = "/proc/self/cgroup");

// User plus system CPU time of this process so far.
std::chrono::nanoseconds ProcessCpuTime();
// "CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d":
// the CPU usage, resident memory, its peak, the virtual size (MiB) and 0 (no
// garbage collector).
std::string ProcessStatLine();

// Turns successive CPU-time readings into the moving average
// new = 0.95 * old + 0.05 * sample.
class CpuMeter {
 public:
  // `cpus`: how many CPUs count as full use.
  explicit CpuMeter(double cpus) : cpus_(cpus > 0 ? cpus : 1) {}
  // One reading of process CPU time and wall time; returns the average. The
  // first reading only sets the baseline.
  int64_t Sample(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall);

 private:
  double cpus_;
  bool primed_ = false;
  std::chrono::nanoseconds last_cpu_{0};
  std::chrono::nanoseconds last_wall_{0};
  double average_ = 0;
};

}  // namespace platform::sysinfo
