/*
 * Runs jobs on threads that Submit starts on demand, each looping in Run: it runs its job, then
 * drains the shared queue, then parks on its own Parked slot in idle_ until Submit hands it a job
 * directly or the idle timeout retires it. A thread that retires cannot join itself, so it records
 * its id in retired_, and the next Submit joins it. Stop wakes every parked thread with an empty
 * job and joins all threads outside the lock.
 */
#include "platform/exec/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace platform::exec {
// A max_threads of 0 is raised to 1, so a job can always start.
WorkerPool::WorkerPool(std::string name, size_t max_threads, size_t max_queue, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)),
      max_threads_(std::max<size_t>(1, max_threads)),
      max_queue_(max_queue),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
}

size_t WorkerPool::Threads() const {
  platform::MutexLock lock(mu_);
  return alive_;
}

size_t WorkerPool::Queued() const {
  platform::MutexLock lock(mu_);
  return queue_.size();
}

void WorkerPool::JoinRetired(platform::UniqueLock& lock) {
  // A retired thread has left its loop and no longer needs the lock, so
  // joining it here cannot wait on us.
  for (auto id : retired_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  retired_.clear();
}

bool WorkerPool::Submit(std::function<void()> job) {
  platform::UniqueLock lock(mu_);
  if (stopped_) {
    return false;
  }
  JoinRetired(lock);
  if (!idle_.empty()) {
    Parked* parked = idle_.back();
    idle_.pop_back();
    parked->job = std::move(job);
    parked->handed = true;
    // Under the lock: once it is released the thread may take the job on a
    // timed-out wait, finish, leave and take its parking place with it.
    parked->wake.notify_one();
    return true;
  }
  if (alive_ < max_threads_) {
    ++alive_;
    threads_.emplace_back([this, job = std::move(job)]() mutable { Run(std::move(job)); });
    return true;
  }
  // With max_queue 0, any job beyond the busy threads is refused.
  if (queue_.size() >= max_queue_) {
    return false;
  }
  queue_.push_back(std::move(job));
  return true;
}

void WorkerPool::Run(std::function<void()> job) {
  Parked parked;
  for (;;) {
    try {
      job();
    } catch (const std::exception& e) {
      logx::Error("worker pool " + name_ + ": job failed: " + e.what());
    } catch (...) {
      logx::Error("worker pool " + name_ + ": job failed with an unknown exception");
    }
    job = nullptr;  // captured state goes away outside the lock

    platform::UniqueLock lock(mu_);
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    // The queue is checked first, so a stopping pool still runs every queued job before its
    // threads leave.
    if (stopped_) {
      --alive_;
      return;
    }
    idle_.push_back(&parked);
    // The predicate is checked under the lock, so a job handed right at the timeout is still
    // taken.
    if (!parked.wake.wait_for(lock, idle_timeout_, [&] { return parked.handed; })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &parked));
      --alive_;
      // After Stop, the thread is joined from Stop's own list, so it is not recorded as retired.
      if (!stopped_) {
        retired_.push_back(std::this_thread::get_id());
      }
      return;
    }
    parked.handed = false;
    job = std::move(parked.job);
    // An empty job is Stop's signal to leave.
    if (!job) {
      --alive_;
      return;
    }
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::vector<Parked*> idle;
  {
    platform::MutexLock lock(mu_);
    stopped_ = true;
    // The threads are joined outside the lock, because exiting threads take mu_ to decrement
    // alive_.
    idle.swap(idle_);
    threads.swap(threads_);
    retired_.clear();
    for (Parked* parked : idle) {
      parked->job = nullptr;
      parked->handed = true;
      parked->wake.notify_one();
    }
  }
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace platform::exec
