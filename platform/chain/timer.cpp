#include "platform/chain/timer.h"

namespace platform::chain {

Timer::Timer() : thread_([this] { Run(); }) {}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Timer::Handle Timer::Schedule(Clock::time_point when, std::function<void()> fn) {
  Handle h;
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = Handle{when, next_id_++};
    auto it = due_.emplace(std::make_pair(when, h.id), std::move(fn)).first;
    first = it == due_.begin();
  }
  if (first) cv_.notify_one();
  return h;
}

bool Timer::Cancel(const Handle& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return due_.erase({handle.when, handle.id}) > 0;
}

size_t Timer::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return due_.size();
}

void Timer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = due_.begin();
    if (Clock::now() < it->first.first) {
      cv_.wait_until(lock, it->first.first);
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    due_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace platform::chain
