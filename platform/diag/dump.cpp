// Stack dump of every thread: each thread is asked, by a signal of our own,
// to record its return addresses; the dumping thread symbolises them.
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/diag/diag.h"
#include "platform/diag/procinfo.h"
#include "platform/log/log.h"

namespace platform::diag {
namespace {

constexpr int kMaxFrames = 64;
constexpr auto kThreadWait = std::chrono::milliseconds(200);

// One request at a time (dumps are serialised by g_dump_mu).
struct Slot {
  std::atomic<pid_t> target{0};  // the thread asked, kFilling, or 0
  void* frames[kMaxFrames];
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
};
Slot g_slot;
platform::Mutex g_dump_mu;

// In `target` while a handler copies its frames into the slot.
constexpr pid_t kFilling = -1;

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

int StackSignal() {
  return SIGRTMIN + 5;
}

// What the handler relies on, and why each is safe in a signal handler:
// - errno is saved and restored; gettid is a bare system call; the slot's
//   atomics are lock-free (checked above); memcpy is async-signal-safe.
// - backtrace() is not async-signal-safe in general, only once warmed up,
//   which InstallHandler does before the handler exists: its first call
//   loads the unwinder (dlopen, malloc). Later calls only walk the stack,
//   reading the unwind tables where they are mapped, and allocate nothing.
//   The unwinder finds the tables through dl_iterate_phdr, whose lock is
//   recursive: a thread stopped while holding it enters again, and one held
//   by another thread is released by that thread, which runs on. libgcc's
//   own lock is taken only for frames registered at run time
//   (__register_frame_info: JIT code, static binaries), which this program
//   has none of.
// - The frames are taken into a local array and copied into the slot only
//   if the dumper still waits for this thread (target moves from this
//   thread to kFilling), so a handler that runs after the dumper gave up
//   cannot write into a slot already serving another thread.
void OnStackSignal(int) {
  const int saved = errno;
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  if (g_slot.target.load(std::memory_order_acquire) == self) {
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    pid_t expected = self;
    if (g_slot.target.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
      std::memcpy(g_slot.frames, frames, static_cast<size_t>(n) * sizeof frames[0]);
      g_slot.count.store(n, std::memory_order_relaxed);
      g_slot.done.store(true, std::memory_order_release);
    }
  }
  errno = saved;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder; do that outside any handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string Symbolise(void* const* frames, int n) {
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the name part.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) {
        line = line.substr(0, open + 1) + name + line.substr(plus);
      }
      std::free(name);
    }
    out += "    " + line + "\n";
  }
  std::free(symbols);
  return out;
}

std::string StackOf(pid_t tid) {
  if (tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    return Symbolise(frames, n);
  }
  g_slot.done.store(false, std::memory_order_relaxed);
  g_slot.count.store(0, std::memory_order_relaxed);
  g_slot.target.store(tid, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) {
    g_slot.target.store(0, std::memory_order_release);
    return "    (thread has exited)\n";
  }
  auto deadline = std::chrono::steady_clock::now() + kThreadWait;
  while (!g_slot.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pid_t expected = tid;
  if (!g_slot.target.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    // The handler holds the slot: it is copying its frames, which takes no
    // lock and no time to speak of.
    while (!g_slot.done.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
  g_slot.target.store(0, std::memory_order_release);
  if (!g_slot.done.load(std::memory_order_acquire)) {
    return "    (no answer: the thread blocks the signal or is stopped)\n";
  }
  return Symbolise(g_slot.frames, g_slot.count.load(std::memory_order_relaxed));
}

}  // namespace

std::string DumpDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string FileStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m%d%H%M%S", &tm);
  return buf;
}

int OpenDumpFile(const std::string& path) {
  // Not emptied on opening: whether this file may be written is known only
  // once it is open. O_NONBLOCK: a FIFO planted at the name fails at once
  // instead of holding up the signal watcher.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string DumpStacks() {
  platform::MutexLock lock(g_dump_mu);
  InstallHandler();
  std::string path =
      DumpDir() + "/" + ProgramName() + "-" + std::to_string(getpid()) + "-threads-" + FileStamp() + ".dump";
  int fd = OpenDumpFile(path);
  if (fd < 0) {
    logx::Error("Failed to write stack dump " + path + ": " + std::strerror(errno));
    return {};
  }
  logx::Info("Writing stack dump to " + path);
  std::string out;
  auto threads = ListThreads();
  out += "threads: " + std::to_string(threads.size()) + "\n\n";
  for (const auto& t : threads) {
    out += "thread " + std::to_string(t.tid) + " \"" + t.name + "\" state " + t.state + ":\n";
    out += StackOf(t.tid) + "\n";
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      logx::Error("Failed to write stack dump " + path + ": " + std::strerror(errno));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace platform::diag
