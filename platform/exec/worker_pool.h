#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"

namespace platform::exec {

// A bounded pool of threads for blocking work (synchronous library calls of
// request code). Threads start on demand up to `max_threads` and retire after
// idling for `idle_timeout`, so a quiet process keeps few stacks. Jobs wait in
// a queue of at most `max_queue` entries when every thread is busy.
//
// A job goes straight to an idle thread, the one that went idle last (its
// stack and caches are still warm), and wakes only that thread: no shared
// condition for many threads to wake on and then queue for the lock.
class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};

  WorkerPool(std::string name, size_t max_threads, size_t max_queue,
             std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  ~WorkerPool();  // stops the pool

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. Returns false when the queue is full or the pool stopped;
  // the job is not run then. An exception escaping a job is logged and does
  // not end the thread.
  bool Submit(std::function<void()> job);

  // Refuses new jobs, lets the queued ones run, then joins every thread.
  // Must not be called from one of this pool's own jobs.
  void Stop();

  const std::string& Name() const { return name_; }
  size_t Threads() const;  // threads alive now
  size_t Queued() const;   // jobs waiting for a thread

 private:
  // A thread's parking place while it waits for a job.
  struct Parked {
    platform::CondVar wake;
    bool handed = false;        // guarded by mu_
    std::function<void()> job;  // empty: leave
  };

  void Run(std::function<void()> job);
  void JoinRetired(platform::UniqueLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string name_;
  const size_t max_threads_;
  const size_t max_queue_;
  const std::chrono::milliseconds idle_timeout_;

  mutable platform::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::vector<Parked*> idle_ ABSL_GUARDED_BY(mu_);  // the most recently parked last
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> retired_ ABSL_GUARDED_BY(mu_);  // exited on idle, not yet joined
  size_t alive_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace platform::exec
