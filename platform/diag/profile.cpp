// SIGUSR2 profiles. The CPU profile is a gperftools profile; the others are
// text: allocator figures, per-thread context switches and scheduler waits,
// sampled thread states and the threads started and ended while profiling.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/core/text.h"
#include "platform/diag/cpu_profiler.h"
#include "platform/diag/diag.h"
#include "platform/diag/procinfo.h"
#include "platform/diag/profiler_lock.h"
#include "platform/log/log.h"
#include "platform/service/fatal.h"

namespace platform::diag {
namespace {

constexpr int kMemoryRate = 4096;
// SampleStates checks the size before it appends, so the trace can pass this bound by one sample's
// text.
constexpr size_t kMaxTraceBytes = 16 << 20;

// One owner of the CPU profiler in the whole process, taken through TryAcquireProfiler and given
// back through ReleaseProfiler.
std::atomic<bool> g_cpu_profiler_busy{false};

struct Kind {
  // One entry per output file. The entries must stay in the order of the enum below.
  const char* kind;   // in the file name
  const char* noun;   // in the could-not-create line
  std::string start;  // log line prefix when it starts
  std::string stop;   // log line prefix when its file is written
};

const Kind kKinds[] = {
    {"cpu", "cpu profile", "profile: cpu profiling enabled, ", "profile: cpu profiling disabled, "},
    {"mem", "memory profile", "profile: memory profiling enabled (rate " + std::to_string(kMemoryRate) + "), ",
     "profile: memory profiling disabled, "},
    {"mutex", "mutex profile", "profile: mutex profiling enabled, ", "profile: mutex profiling disabled, "},
    {"block", "block profile", "profile: block profiling enabled, ", "profile: block profiling disabled, "},
    {"trace", "trace file", "profile: trace enabled, ", "profile: trace disabled, "},
    {"threadcreate", "threadcreate profile", "profile: threadcreate profiling enabled, ",
     "profile: threadcreate profiling disabled, "},
};
// These values index kKinds, paths_ and fds_, and kKindCount sizes those arrays.
enum { kCpu, kMem, kMutex, kBlock, kTrace, kThreadCreate, kKindCount };

// Short writes are resumed and EINTR is retried. On failure errno is left as write set it, which
// Finish then reports.
bool WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Each Toggle call flips profiling on or off. Starting opens one file per kind, records baselines
// and starts the sampler and the SIGINT watcher. Stopping writes each text file as the difference
// from those baselines. mu_ serialises starting and stopping, trace_mu_ guards the sampler's text,
// and the SIGINT path stops through Interrupt.
class Profiles {
 public:
  // Returns whether profiling is on after the call.
  bool Toggle() {
    std::thread watcher;
    bool on;
    {
      platform::MutexLock lock(mu_);
      if (on_) {
        StopLocked();
        // StopLocked has already sent the watcher 'q', so the join below returns once that thread
        // has read it.
        watcher = std::move(watcher_);
      } else {
        StartLocked();
      }
      on = on_;
    }
    // Joined outside the lock: a watcher woken by SIGINT at this moment
    // finds profiling off and ends.
    if (watcher.joinable()) {
      watcher.join();
      ::close(interrupt_pipe_[0]);
      ::close(interrupt_pipe_[1]);
      // The descriptors are reset so that a later start creates a fresh pipe.
      interrupt_pipe_[0] = interrupt_pipe_[1] = -1;
    }
    return on;
  }

  // The SIGINT path: stop and write everything, then let SIGINT end us.
  void Interrupt() {
    {
      platform::MutexLock lock(mu_);
      // Toggle may have stopped profiling between the signal and this lock, and then there is
      // nothing to write.
      if (!on_) {
        return;
      }
      logx::Info("profile: caught interrupt, stopping profiles");
      // The interrupt flag stops StopLocked from touching the SIGINT watch, because this code runs
      // on the watcher thread and resets the handlers itself below.
      StopLocked(/*from_interrupt=*/true);
    }
    service::PrepareToEnd();
    // Default dispositions make the raised SIGINT end the process instead of coming back to
    // OnInterrupt.
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
      signal(sig, SIG_DFL);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // raise sends the signal to this thread, which has SIGINT unblocked.
    raise(SIGINT);
  }

 private:
  void StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Every kind shares one prefix and one stamp, so the files of one run sort together.
    std::string prefix = DumpDir() + "/" + ProgramName() + "-" + std::to_string(getpid()) + "-";
    std::string stamp = FileStamp();
    for (int k = 0; k < kKindCount; ++k) {
      paths_[k] = prefix + kKinds[k].kind + "-" + stamp + ".pprof";
      fds_[k] = OpenDumpFile(paths_[k]);
      if (fds_[k] < 0) {
        logx::Error(std::string("profile: could not create ") + kKinds[k].noun + " " + Quote(paths_[k]) + ": " +
                    std::strerror(errno));
        // A file that cannot be opened skips only its own kind, and the remaining kinds still
        // start.
        continue;
      }
      // StartCpu closes the CPU descriptor whether or not it succeeds. fds_[kCpu] is therefore
      // always -1 afterwards, so Finish skips that kind and StopLocked logs the CPU stop itself.
      if (k == kCpu && !StartCpu()) {
        continue;
      }
      logx::Info(kKinds[k].start + paths_[k]);
    }
    // These baselines are what the memory, switch, wait and thread-change texts are measured
    // against at stop.
    mem_start_ = ReadMemStats();
    threads_start_ = ListThreads();
    // The sampler thread runs only when there is a trace file to receive its text.
    if (fds_[kTrace] >= 0) {
      {
        platform::MutexLock trace_lock(trace_mu_);
        trace_stop_ = false;
        trace_text_.clear();
      }
      tracer_ = std::thread([this] { SampleStates(); });
    }
    StartInterruptWatch();
    // Set even when no file could be opened, so the next Toggle still stops.
    on_ = true;
  }

  bool StartCpu() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // gperftools writes the file itself, by name: it is given the file opened
    // here through /proc, so that nothing planted at the name can redirect
    // it. Its own descriptor keeps the file once this one is closed.
    const bool started = StartCpuInto("/proc/self/fd/" + std::to_string(fds_[kCpu]));
    ::close(fds_[kCpu]);
    fds_[kCpu] = -1;
    return started;
  }

  bool StartCpuInto(const std::string& opened) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Every failure after this point gives the profiler back before returning.
    if (!TryAcquireProfiler()) {
      logx::Error("profile: could not create cpu profile " + Quote(paths_[kCpu]) + ": cpu profiling already in use");
      return false;
    }
    auto profiler = LoadCpuProfiler();
    if (!profiler.ok()) {
      ReleaseProfiler();
      logx::Error("profile: could not create cpu profile " + Quote(paths_[kCpu]) + ": " + ErrorText(profiler.error()));
      return false;
    }
    if (!profiler.value()->start(opened.c_str())) {
      ReleaseProfiler();
      logx::Error("profile: could not create cpu profile " + Quote(paths_[kCpu]) + ": profiler did not start");
      return false;
    }
    cpu_on_ = true;
    return true;
  }

  // The steps run in order. The CPU profiler stops first. The tracer is joined next so that
  // trace_text_ is final. One thread listing then serves all three diffs.
  void StopLocked(bool from_interrupt = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (cpu_on_) {
      // Loaded already: cpu_on_ is set only after a start through it.
      LoadCpuProfiler().value()->stop();
      ReleaseProfiler();
      cpu_on_ = false;
      logx::Info(kKinds[kCpu].stop + paths_[kCpu]);
    }
    if (tracer_.joinable()) {
      {
        platform::MutexLock lock(trace_mu_);
        trace_stop_ = true;
      }
      // Notified after trace_mu_ is released, so the sampler's wait can wake and see trace_stop_.
      trace_cv_.notify_all();
      tracer_.join();
    }
    auto threads_now = ListThreads();
    Finish(kMem, MemoryText());
    Finish(kMutex, SwitchesText(threads_now));
    Finish(kBlock, WaitsText(threads_now));
    std::string traced;
    {
      platform::MutexLock trace_lock(trace_mu_);
      traced.swap(trace_text_);
    }
    Finish(kTrace, traced);
    Finish(kThreadCreate, ThreadChangesText(threads_now));
    // On the interrupt path the caller is the watcher thread, and Interrupt sets SIGINT's
    // disposition itself.
    if (!from_interrupt) {
      StopInterruptWatch();
    }
    on_ = false;
  }

  void Finish(int k, const std::string& text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // This covers kinds whose file failed to open, and the CPU kind, whose descriptor was closed
    // at start.
    if (fds_[k] < 0) {
      return;
    }
    if (!WriteAll(fds_[k], text)) {
      logx::Error(std::string("profile: could not write ") + kKinds[k].noun + " " + Quote(paths_[k]) + ": " +
                  std::strerror(errno));
    }
    ::close(fds_[k]);
    fds_[k] = -1;
    // The stop line is logged even after a failed write, following the error line.
    logx::Info(kKinds[k].stop + paths_[k]);
  }

  std::string MemoryText() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    MemStats now = ReadMemStats();
    return "# memory at start (sampling rate " + std::to_string(kMemoryRate) + ")\n" + MemStatsText(mem_start_) +
           "# memory at stop\n" + MemStatsText(now);
  }

  // Returns null for a thread that started after profiling began. Its differences are then taken
  // against zero and show its totals so far.
  const ThreadInfo* Before(pid_t tid) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const auto& t : threads_start_) {
      if (t.tid == tid) {
        return &t;
      }
    }
    return nullptr;
  }

  // Voluntary switches are waits on locks, conditions and I/O.
  std::string SwitchesText(const std::vector<ThreadInfo>& now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::ostringstream out;
    out << "# tid name voluntary_switches involuntary_switches (while profiling)\n";
    for (const auto& t : now) {
      const ThreadInfo* b = Before(t.tid);
      // A thread at 120 voluntary switches at start and 150 at stop shows 30.
      out << t.tid << " " << t.name << " " << t.voluntary_switches - (b ? b->voluntary_switches : 0) << " "
          << t.involuntary_switches - (b ? b->involuntary_switches : 0) << "\n";
    }
    return out.str();
  }

  std::string WaitsText(const std::vector<ThreadInfo>& now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::ostringstream out;
    out << "# tid name run_ns runqueue_wait_ns cpu_ticks (while profiling)\n";
    for (const auto& t : now) {
      const ThreadInfo* b = Before(t.tid);
      out << t.tid << " " << t.name << " " << t.run_ns - (b ? b->run_ns : 0) << " " << t.wait_ns - (b ? b->wait_ns : 0)
          << " " << t.cpu_ticks - (b ? b->cpu_ticks : 0) << "\n";
    }
    return out.str();
  }

  std::string ThreadChangesText(const std::vector<ThreadInfo>& now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::ostringstream out;
    out << "# threads at start: " << threads_start_.size() << ", at stop: " << now.size() << "\n";
    for (const auto& t : now) {
      if (!Before(t.tid)) {
        out << "started " << t.tid << " " << t.name << "\n";
      }
    }
    // A listed thread missing from the new listing is reported as ended.
    for (const auto& t : threads_start_) {
      bool alive = false;
      for (const auto& n : now) {
        alive = alive || n.tid == t.tid;
      }
      if (!alive) {
        out << "ended " << t.tid << " " << t.name << "\n";
      }
    }
    return out.str();
  }

  void SampleStates() {
    auto start = std::chrono::steady_clock::now();
    platform::UniqueLock lock(trace_mu_);
    // Each sample lists the threads without holding trace_mu_ and appends the lines under it. The
    // wait returns at once when trace_stop_ is set, so stopping takes at most one listing.
    while (!trace_stop_ && trace_text_.size() < kMaxTraceBytes) {
      lock.unlock();
      std::ostringstream out;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      for (const auto& t : ListThreads()) {
        // Lines read as "300ms 1234 S worker": ms since sampling began, then tid, state and name.
        out << ms << "ms " << t.tid << " " << t.state << " " << t.name << "\n";
      }
      lock.lock();
      trace_text_ += out.str();
      trace_cv_.wait_for(lock, std::chrono::milliseconds(100),
                         [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(trace_mu_) { return trace_stop_; });
    }
  }

  // SIGINT while profiling: the handler only wakes a watcher thread, which
  // does the work outside signal context.
  static void OnInterrupt(int) {
    int saved = errno;
    char b = 'i';
    (void)!::write(interrupt_pipe_[1], &b, 1);
    errno = saved;
  }

  void StartInterruptWatch() {
    if (::pipe2(interrupt_pipe_, O_CLOEXEC) != 0) {
      interrupt_pipe_[0] = interrupt_pipe_[1] = -1;
      // Without a pipe no handler or watcher is installed, and SIGINT keeps its previous
      // behaviour.
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The old action is saved so that StopInterruptWatch can put it back.
    sigaction(SIGINT, &sa, &previous_int_);
    watcher_ = std::thread([this] {
      // This thread takes SIGINT even if others block it.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      char b = 0;
      // Blocks until a byte arrives, retrying only when a signal interrupts the read.
      while (::read(interrupt_pipe_[0], &b, 1) < 0 && errno == EINTR) {
      }
      // 'q', end of file or a read error leaves the thread to end without stopping anything.
      if (b == 'i') {
        Interrupt();
      }
    });
  }

  void StopInterruptWatch() {
    // The previous handler is restored before the watcher is woken, so a SIGINT arriving after
    // this is no longer routed to Interrupt.
    sigaction(SIGINT, &previous_int_, nullptr);
    if (watcher_.joinable()) {
      char b = 'q';
      (void)!::write(interrupt_pipe_[1], &b, 1);
    }
  }

  platform::Mutex mu_;
  bool on_ ABSL_GUARDED_BY(mu_) = false;
  bool cpu_on_ ABSL_GUARDED_BY(mu_) = false;
  std::string paths_[kKindCount] ABSL_GUARDED_BY(mu_);
  int fds_[kKindCount] ABSL_GUARDED_BY(mu_) = {-1, -1, -1, -1, -1, -1};
  MemStats mem_start_ ABSL_GUARDED_BY(mu_);
  std::vector<ThreadInfo> threads_start_ ABSL_GUARDED_BY(mu_);
  // Started and joined only inside StartLocked and StopLocked, so under mu_.
  std::thread tracer_;
  platform::Mutex trace_mu_;
  platform::CondVar trace_cv_;
  bool trace_stop_ ABSL_GUARDED_BY(trace_mu_) = false;
  std::string trace_text_ ABSL_GUARDED_BY(trace_mu_);
  // Set in StartInterruptWatch and moved out in Toggle, both under mu_.
  std::thread watcher_;
  struct sigaction previous_int_ {};
  // Static because the signal handler is static and has no object to reach.
  static inline int interrupt_pipe_[2] = {-1, -1};
};

Profiles& TheProfiles() {
  static auto* p = new Profiles;  // used until exit, also from the SIGINT path
  return *p;
}

}  // namespace

bool TryAcquireProfiler() {
  // exchange returns the previous value, so only the caller that turns false into true gets the
  // profiler.
  return !g_cpu_profiler_busy.exchange(true);
}
void ReleaseProfiler() {
  g_cpu_profiler_busy.store(false);
}

bool ToggleProfiling() {
  // Returns true when this call turned profiling on, false when it turned it off.
  return TheProfiles().Toggle();
}

}  // namespace platform::diag
