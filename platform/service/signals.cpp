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

#include "platform/log/log.h"

namespace platform::service {
namespace {

int g_pipe[2] = {-1, -1};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  SignalActions actions;
  std::vector<std::function<void()>> wrap_up;
  std::vector<std::function<void()>> shutdown;
  int wrap_up_running = 0;
  bool stopping = false;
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

void RunAll(std::vector<std::function<void()>> hooks, bool count_wrap_up) {
  std::vector<std::thread> threads;
  threads.reserve(hooks.size());
  for (auto& h : hooks) threads.emplace_back(h);
  for (auto& t : threads) t.join();
  if (count_wrap_up) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().wrap_up_running--;
    S().cv.notify_all();
  }
}

void OnTerm() {
  // From now on the three signals take their default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGUSR1, &dfl, nullptr);
  ::sigaction(SIGUSR2, &dfl, nullptr);

  logx::Info("Got signal SIGTERM, shutting down...");
  std::vector<std::function<void()>> wrap, shut;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().stopping = true;
    wrap = S().wrap_up;
    shut = S().shutdown;
    S().wrap_up_running++;
  }
  std::thread([w = std::move(wrap)]() mutable { RunAll(std::move(w), true); }).detach();
  std::thread([s = std::move(shut)]() mutable {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    RunAll(std::move(s), false);
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    logx::Info("Still alive after 5.5s, going to force kill the process...");
    ::kill(::getpid(), SIGTERM);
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
      std::lock_guard<std::mutex> lock(S().mu);
      actions = S().actions;
      stopping = S().stopping;
    }
    if (b == SIGTERM && !stopping) {
      OnTerm();
    } else if (b == SIGUSR1 && !stopping && actions.on_usr1) {
      actions.on_usr1();
    } else if (b == SIGUSR2 && !stopping && actions.on_usr2) {
      actions.on_usr2();
    }
  }
}

}  // namespace

void InstallSignalWatcher(SignalActions actions) {
  SetSignalActions(std::move(actions));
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

void SetSignalActions(SignalActions actions) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().actions = std::move(actions);
}

void AddWrapUpHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().wrap_up.push_back(std::move(hook));
}

void AddShutdownHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().shutdown.push_back(std::move(hook));
}

void WaitForWrapUp() {
  std::unique_lock<std::mutex> lock(S().mu);
  S().cv.wait(lock, [] { return S().wrap_up_running == 0; });
}

}  // namespace platform::service
