#include "platform/service/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/log/log.h"
#include "platform/service/fatal.h"

namespace platform::service {
namespace {

int g_pipe[2] = {-1, -1};

// How long an ending process waits for the shutdown hooks, counted from
// their start: a collector that does not answer must not keep it alive.
constexpr auto kShutdownHooksLimit = std::chrono::seconds(2);

struct State {
  platform::Mutex mu;
  platform::CondVar cv;
  SignalActions actions;
  std::vector<std::function<void()>> wrap_up ABSL_GUARDED_BY(mu);
  std::vector<std::function<void()>> shutdown ABSL_GUARDED_BY(mu);
  int wrap_up_running ABSL_GUARDED_BY(mu) = 0;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  bool shutdown_started ABSL_GUARDED_BY(mu) = false;
  int shutdown_running ABSL_GUARDED_BY(mu) = 0;
  std::chrono::steady_clock::time_point shutdown_deadline ABSL_GUARDED_BY(mu);
};

State& S() {
  static State* s = new State();  // never destroyed: used until _exit
  return *s;
}

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

void RunWrapUp(std::vector<std::function<void()>> hooks) {
  std::vector<std::thread> threads;
  threads.reserve(hooks.size());
  for (auto& h : hooks) threads.emplace_back(h);
  for (auto& t : threads) t.join();
  platform::MutexLock lock(S().mu);
  S().wrap_up_running--;
  S().cv.notify_all();
}

// Starts every shutdown hook on a thread of its own, once per process.
void StartShutdownHooks() {
  std::vector<std::function<void()>> hooks;
  {
    platform::MutexLock lock(S().mu);
    if (S().shutdown_started) return;
    S().shutdown_started = true;
    S().shutdown_deadline = std::chrono::steady_clock::now() + kShutdownHooksLimit;
    hooks = S().shutdown;
    S().shutdown_running = static_cast<int>(hooks.size());
  }
  // Detached: a hook still running at the deadline is left behind.
  for (auto& h : hooks) {
    std::thread([h = std::move(h)] {
      h();
      platform::MutexLock lock(S().mu);
      S().shutdown_running--;
      S().cv.notify_all();
    }).detach();
  }
}

// Ends the process by the default action of `sig`, after its last words.
[[noreturn]] void EndBySignal(int sig) {
  PrepareToEnd();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

void OnTerm() {
  logx::Info("Got signal SIGTERM, shutting down...");
  std::vector<std::function<void()>> wrap;
  {
    platform::MutexLock lock(S().mu);
    S().stopping = true;
    wrap = S().wrap_up;
    S().wrap_up_running++;
  }
  std::thread([w = std::move(wrap)]() mutable { RunWrapUp(std::move(w)); }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    StartShutdownHooks();
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    logx::Info("Still alive after 5.5s, going to force kill the process...");
    EndBySignal(SIGTERM);
  }).detach();
}

void Watch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    SignalActions actions;
    bool stopping;
    {
      platform::MutexLock lock(S().mu);
      actions = S().actions;
      stopping = S().stopping;
    }
    // Once the stop has begun, each of the three ends the process as its
    // default action would, but without losing what was logged.
    if (stopping) {
      EndBySignal(b);
    } else if (b == SIGTERM) {
      OnTerm();
    } else if (b == SIGUSR1 && actions.on_usr1) {
      actions.on_usr1();
    } else if (b == SIGUSR2 && actions.on_usr2) {
      actions.on_usr2();
    }
  }
}

}  // namespace

void InstallSignalWatcher(SignalActions actions) {
  {
    platform::MutexLock lock(S().mu);
    S().actions = std::move(actions);
  }
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGUSR1, &sa, nullptr);
  ::sigaction(SIGUSR2, &sa, nullptr);
  std::thread(Watch).detach();
}

void AddWrapUpHook(std::function<void()> hook) {
  platform::MutexLock lock(S().mu);
  S().wrap_up.push_back(std::move(hook));
}

void AddShutdownHook(std::function<void()> hook) {
  platform::MutexLock lock(S().mu);
  S().shutdown.push_back(std::move(hook));
}

void RunShutdownHooks() {
  StartShutdownHooks();
  platform::UniqueLock lock(S().mu);
  S().cv.wait_until(lock, S().shutdown_deadline,
                    []() ABSL_EXCLUSIVE_LOCKS_REQUIRED(S().mu) { return S().shutdown_running == 0; });
}

void WaitForWrapUp() {
  platform::UniqueLock lock(S().mu);
  S().cv.wait(lock, []() ABSL_EXCLUSIVE_LOCKS_REQUIRED(S().mu) { return S().wrap_up_running == 0; });
}

}  // namespace platform::service
