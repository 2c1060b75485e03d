#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What the process can learn about itself from /proc and the allocator.
namespace platform::diag {

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';        // R, S, D, ...
  uint64_t cpu_ticks = 0;  // user + system
  uint64_t voluntary_switches = 0;
  uint64_t involuntary_switches = 0;
  uint64_t run_ns = 0;   // on a CPU
  uint64_t wait_ns = 0;  // runnable but waiting for a CPU
};

std::vector<ThreadInfo> ListThreads();
// argv as read from /proc/self/cmdline.
std::vector<std::string> CommandLine();
// Base name of argv[0].
std::string ProgramName();

struct MemStats {
  uint64_t arena = 0;       // bytes of heap obtained from the kernel
  uint64_t mmapped = 0;     // bytes in blocks mapped on their own (glibc's allocator)
  uint64_t in_use = 0;      // allocated bytes
  uint64_t free_bytes = 0;  // free bytes held by the allocator
  uint64_t rss = 0;         // resident set size
  uint64_t vm_size = 0;
  uint64_t vm_peak = 0;
};
MemStats ReadMemStats();
// A readable summary: MemStats fields, one per line.
std::string MemStatsText(const MemStats& m);

// The process's CPU time, memory, threads, descriptors and start time in the
// Prometheus text format, read afresh on each call (once per scrape).
std::string ProcessMetricsText();

}  // namespace platform::diag
