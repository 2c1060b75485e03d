#include "platform/exec/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/log/log.h"

namespace platform::exec {
namespace {
thread_local const WorkerPool* current_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(std::string name, size_t max_threads, size_t max_queue, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)),
      max_threads_(std::max<size_t>(1, max_threads)),
      max_queue_(max_queue),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::InWorker() {
  return current_pool != nullptr;
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void WorkerPool::JoinRetired(std::unique_lock<std::mutex>& lock) {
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
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) {
    return false;
  }
  JoinRetired(lock);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(job));
    work_cv_.notify_one();
    return true;
  }
  if (alive_ < max_threads_) {
    queue_.push_back(std::move(job));
    ++alive_;
    threads_.emplace_back([this] { Run(); });
    return true;
  }
  if (queue_.size() >= idle_ + max_queue_) {
    return false;
  }
  queue_.push_back(std::move(job));
  work_cv_.notify_one();
  return true;
}

void WorkerPool::Run() {
  current_pool = this;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopped_) {
      ++idle_;
      auto status = work_cv_.wait_for(lock, idle_timeout_);
      --idle_;
      if (status == std::cv_status::timeout && queue_.empty() && !stopped_) {
        --alive_;
        retired_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (queue_.empty()) {
      --alive_;
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logx::Error("worker pool " + name_ + ": job failed: " + e.what());
    } catch (...) {
      logx::Error("worker pool " + name_ + ": job failed with an unknown exception");
    }
    job = nullptr;  // captured state goes away outside the lock
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    work_cv_.notify_all();
    threads.swap(threads_);
    retired_.clear();
  }
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace platform::exec
