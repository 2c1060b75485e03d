/*
 * Runs callbacks on one background thread in order of due time, keyed by (time, id), so entries
 * with equal times run in scheduling order and Cancel can find an entry from its handle. The Timer
 * and its thread share State through a shared pointer, so a callback that destroys the last Timer
 * leaves the thread valid until it returns. Schedule notifies the thread only when the new entry
 * is earlier than the time the thread is waiting for.
 */
#include "platform/chain/timer.h"

#include "platform/core/mutex.h"

namespace platform::chain {

Timer::Timer() : state_(std::make_shared<State>()) {
  // The thread holds its own reference to State, which keeps State alive if the Timer object goes
  // first.
  thread_ = std::thread([state = state_] { Run(state); });
}

Timer::~Timer() {
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> dropped;
  {
    platform::MutexLock lock(state_->mu);
    state_->stop = true;
    // Unrun callbacks are moved out under the lock and destroyed at the end of the destructor,
    // with the lock no longer held.
    dropped.swap(state_->due);
  }
  state_->cv.notify_all();
  // The last owner may let go inside a callback; the thread then ends on its
  // own once the callback returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Joining the calling thread itself would throw, so the thread is detached and exits when the
    // loop sees `stop`.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Timer::Handle Timer::Schedule(Clock::time_point when, std::function<void()> fn) {
  Handle h;
  bool wake;
  {
    platform::MutexLock lock(state_->mu);
    // Ids only increase, so two entries due at the same instant still get distinct keys.
    h = Handle{when, state_->next_id++};
    state_->due.emplace(std::make_pair(when, h.id), std::move(fn));
    // Most deadlines lie after the one the thread sleeps towards: no wake-up.
    wake = when < state_->wake_at;
    if (wake) state_->wake_at = when;
  }
  if (wake) state_->cv.notify_one();
  return h;
}

bool Timer::Cancel(const Handle& handle) {
  std::function<void()> fn;  // destroyed outside the lock
  platform::MutexLock lock(state_->mu);
  auto it = state_->due.find({handle.when, handle.id});
  if (it == state_->due.end()) return false;
  // `fn` is declared before the lock, so the callback is destroyed after the mutex is released.
  fn = std::move(it->second);
  state_->due.erase(it);
  return true;
}

size_t Timer::Pending() const {
  platform::MutexLock lock(state_->mu);
  return state_->due.size();
}

void Timer::Run(const std::shared_ptr<State>& state) {
  platform::UniqueLock lock(state->mu);
  while (!state->stop) {
    if (state->due.empty()) {
      // With nothing due, any Schedule counts as earlier and wakes the thread.
      state->wake_at = Clock::time_point::max();
      state->cv.wait(lock);
      continue;
    }
    auto it = state->due.begin();
    Clock::time_point until = it->first.first;
    if (Clock::now() < until) {
      state->wake_at = until;
      // Returns early on a notify from Schedule or the destructor; the loop then re-reads the
      // first entry and `stop`.
      state->cv.wait_until(lock, until);
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    state->due.erase(it);
    // Unlocked while the callback runs, so a callback may call Schedule or Cancel without
    // deadlocking; cancelling the running entry returns false, since it is already erased.
    lock.unlock();
    fn();
    // Releases what the callback captured before the lock is taken again.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace platform::chain
