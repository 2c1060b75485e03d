/*
 * Reads what the process can learn about itself from /proc/self and from the allocator, and turns
 * it into plain structs or text. Each call reads the files afresh, and nothing is cached between
 * calls. /proc lines are parsed by hand: stat fields are counted after the last ')' because the
 * command name may itself hold blanks or parentheses, and status values are found by key. A
 * missing key reads as zero. Allocator figures come from jemalloc's mallctl when that weak symbol
 * resolves, and from glibc's mallinfo2 otherwise.
 */
#include "platform/diag/procinfo.h"

#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

// jemalloc's statistics, when the program runs on it; a weak reference, null
// in programs on glibc's allocator or a sanitizer's.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace platform::diag {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The caller prefixes the text with "\n" so that the first line also matches "\nKey:". The +2
// skips that newline and the colon, and strtoull skips the blanks before the number. For
// "\nVmRSS:\t  1234 kB" the result is 1234, in kB. A key that is absent gives 0.
uint64_t StatusValue(const std::string& status, const std::string& key) {
  size_t p = status.find("\n" + key + ":");
  if (p == std::string::npos) {
    return 0;
  }
  return std::strtoull(status.c_str() + p + key.size() + 2, nullptr, 10);
}

uint64_t JemallocStat(const char* name) {
  size_t value = 0;
  size_t size = sizeof(value);
  // Any mallctl failure reads as 0 rather than leaving a stale value.
  return mallctl(name, &value, &size, nullptr, 0) == 0 ? value : 0;
}

void ReadAllocator(MemStats& m) {
  if (mallctl != nullptr) {
    // The statistics are a snapshot taken when the epoch advances.
    uint64_t epoch = 1;
    size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    // jemalloc has no separate figure for mapped blocks, so mmapped stays 0 on this path.
    m.arena = JemallocStat("stats.mapped");
    m.in_use = JemallocStat("stats.allocated");
    // Clamped because the two counters are read one after the other and allocated can briefly
    // exceed mapped.
    m.free_bytes = m.arena > m.in_use ? m.arena - m.in_use : 0;
    return;
  }
  struct mallinfo2 mi = mallinfo2();
  m.arena = mi.arena;
  m.mmapped = mi.hblkhd;
  // glibc counts blocks mapped on their own (hblkhd) outside arena, so they are added to in_use to
  // cover every allocated byte.
  m.in_use = mi.uordblks + mi.hblkhd;
  m.free_bytes = mi.fordblks;
}

void AppendFigure(std::ostringstream& out, const char* name, const char* type, const char* help, double value) {
  // Emits the HELP line, the TYPE line and one sample, which is the Prometheus text layout for a
  // metric with no labels.
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n" << name << " " << value << "\n";
}

}  // namespace

std::string ProcessMetricsText() {
  // Fields of /proc/self/stat after the parenthesised command name, which may
  // itself hold blanks: the first one read is field 3 (the state).
  const std::string stat = ReadFile("/proc/self/stat");
  std::vector<int64_t> fields;
  if (size_t close = stat.rfind(')'); close != std::string::npos) {
    // close + 2 skips the ')' and the blank after it. The first token is the state, so the loop
    // fills fields starting at field 4.
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    in >> state;
    for (int64_t v; in >> v;) fields.push_back(v);
  }
  // fields[0] is field 4, hence n - 4. For n below 4 the unsigned subtraction wraps around and the
  // lookup yields 0. A field past the end also yields 0.
  auto field = [&](size_t n) -> double { return n - 4 < fields.size() ? static_cast<double>(fields[n - 4]) : 0; };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The start is counted from boot; the boot's wall time comes from the two
  // clocks rather than /proc/stat, which a hardened unit may hide.
  timespec wall{}, since_boot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  const double booted = (wall.tv_sec - since_boot.tv_sec) + (wall.tv_nsec - since_boot.tv_nsec) / 1e9;
  // Field 22 is the start time in clock ticks after boot. With 100 ticks per second, a value of
  // 12345 puts the start 123.45 s after booted.
  const double start = booted + field(22) / ticks;
  const std::string status = "\n" + ReadFile("/proc/self/status");

  size_t fds = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) fds += e->d_name[0] != '.';
    closedir(dir);
    fds -= fds > 0;  // the descriptor of the listing itself
  }
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);

  std::ostringstream out;
  // 15 digits keeps a start time in seconds exact. At the default of six digits it would print in
  // short scientific form.
  out.precision(15);
  AppendFigure(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               (field(14) + field(15)) / ticks);
  AppendFigure(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               static_cast<double>(StatusValue(status, "VmRSS") * 1024));
  AppendFigure(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               static_cast<double>(StatusValue(status, "VmSize") * 1024));
  // Field 20 is the thread count.
  AppendFigure(out, "process_threads", "gauge", "Number of OS threads in the process.", field(20));
  AppendFigure(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
  AppendFigure(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               static_cast<double>(nofile.rlim_cur));
  AppendFigure(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               start);
  return out.str();
}

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    return out;
  }
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", which are the only entries that are not thread ids.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') {
      continue;
    }
    ThreadInfo t;
    t.tid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string base = std::string("/proc/self/task/") + e->d_name + "/";
    std::string stat = ReadFile(base + "stat");
    // "tid (name) S ..." where the name may hold blanks and parentheses.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      t.name = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      std::vector<std::string> f;
      while (rest >> field) {
        f.push_back(field);
      }
      if (!f.empty()) {
        // f[i] holds stat field i + 3, so f[0] is the state letter.
        t.state = f[0][0];
      }
      if (f.size() > 12) {
        // f[11] and f[12] are fields 14 and 15, the user and system ticks.
        t.cpu_ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
      }
    }
    std::string status = "\n" + ReadFile(base + "status");
    t.voluntary_switches = StatusValue(status, "voluntary_ctxt_switches");
    t.involuntary_switches = StatusValue(status, "nonvoluntary_ctxt_switches");
    std::istringstream sched(ReadFile(base + "schedstat"));
    // schedstat starts with time on a CPU and time waiting in the run queue, both in ns. A read
    // that fails leaves both at 0.
    sched >> t.run_ns >> t.wait_ns;
    out.push_back(std::move(t));
  }
  closedir(dir);
  // readdir returns entries in no set order, so they are sorted by tid to give a stable listing.
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

std::vector<std::string> CommandLine() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  // Arguments end in NUL. After the last one, start equals the size and the loop ends, so no empty
  // trailing element is added. "a\0\0b\0" gives {"a", "", "b"}.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      end = raw.size();
    }
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string ProgramName() {
  return program_invocation_short_name;
}

MemStats ReadMemStats() {
  MemStats m;
  ReadAllocator(m);
  std::string status = "\n" + ReadFile("/proc/self/status");
  // status reports sizes in kB.
  m.rss = StatusValue(status, "VmRSS") * 1024;
  m.vm_size = StatusValue(status, "VmSize") * 1024;
  m.vm_peak = StatusValue(status, "VmPeak") * 1024;
  return m;
}

std::string MemStatsText(const MemStats& m) {
  std::ostringstream out;
  out << "arena_bytes " << m.arena << "\n"
      << "mmapped_bytes " << m.mmapped << "\n"
      << "in_use_bytes " << m.in_use << "\n"
      << "free_bytes " << m.free_bytes << "\n"
      << "rss_bytes " << m.rss << "\n"
      << "vm_size_bytes " << m.vm_size << "\n"
      << "vm_peak_bytes " << m.vm_peak << "\n";
  return out.str();
}

}  // namespace platform::diag
