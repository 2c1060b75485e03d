#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::exec {
class WorkerPool;
}

// Fibers let request code written as straight-line calls wait for the
// database or a peer without holding a thread: the code runs on a fiber of
// an event loop, and a wait suspends the fiber and lets the loop serve other
// connections until the awaited event resumes it on the same loop. The
// facilities that wait (SQL driver, its pool, the RPC client) check
// InFiber() and otherwise block their thread as plain code expects.
//
// Every loop that runs fibers is run by exactly one thread, so a fiber and
// the handlers of its loop never run at the same time.
namespace platform::fiber {

using Executor = boost::asio::io_context::executor_type;
using Clock = std::chrono::steady_clock;

struct Fiber;

// Marks the calling thread as the one running `loop`: Spawn() on this thread
// starts fibers there. Cleared with Unbind (or when the thread ends).
void BindThread(const Executor& loop);
void UnbindThread();
bool ThreadBound();

// Runs `fn` on a new fiber on the calling thread's loop (see BindThread, which
// is checked), at once, until it first suspends or ends. `blocking` is where RunBlocking()
// sends work the fiber cannot wait for itself (null: run it inline). An
// exception escaping `fn` ends the process: callers catch their own.
void Spawn(std::function<void()> fn, std::shared_ptr<exec::WorkerPool> blocking = nullptr);

bool InFiber();
// The loop of the calling fiber; off a fiber the process stops at a check.
const Executor& CurrentExecutor();

// Wakes one suspension of one fiber. Only the first call for a suspension
// takes effect; calls for a suspension that has ended do nothing, so timers,
// I/O handlers and cancellation callbacks may all hold one and race freely.
// Callable from any thread; the fiber goes on later on its own loop.
class Resume {
 public:
  void operator()() const;

 private:
  friend void Suspend(const std::function<void(const Resume&)>& arm);
  friend class Condition;
  Resume(std::shared_ptr<Fiber> fiber, uint64_t turn) : fiber_(std::move(fiber)), turn_(turn) {}
  std::shared_ptr<Fiber> fiber_;
  uint64_t turn_;
};

// Suspends the calling fiber until a Resume handed to `arm` is called. `arm`
// runs on the fiber before it yields, so it may start the awaited operation
// and even resume at once.
void Suspend(const std::function<void(const Resume&)>& arm);

// Runs `work`, which blocks its thread (a synchronous library call): on a
// fiber with a worker pool it runs there while the fiber waits; elsewhere
// inline. False when the pool refused it (stopped or full); `work` did not
// run then.
bool RunBlocking(const std::function<void()>& work);

// A condition variable for code that may run on a fiber or on a plain
// thread: a fiber waiting on it suspends instead of blocking its loop's
// thread. Waits may end early (as with std::condition_variable): callers
// re-check their predicate. Notify with the mutex held.
class Condition {
 public:
  // Waits until notified or `deadline` passes; `lock` is released meanwhile.
  void Wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline = std::nullopt);
  void NotifyAll();

 private:
  std::condition_variable cv_;
  std::vector<Resume> fibers_;
};

}  // namespace platform::fiber
