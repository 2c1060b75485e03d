#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/mutex.h"

// One thread that runs callbacks at their due time, so that deadlines can
// fire without parking an I/O or worker thread per request.
namespace platform::chain {

class Timer {
 public:
  struct Handle {
    Clock::time_point when;
    uint64_t id = 0;
  };

  Timer();
  // Runs no further callbacks; one that is running is waited for unless the
  // timer is destroyed from inside it.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // `fn` runs on the timer thread at `when` (at once if already past). It
  // must be short: later callbacks wait for it.
  Handle Schedule(Clock::time_point when, std::function<void()> fn);
  // True when the callback was removed before it ran.
  bool Cancel(const Handle& handle);
  size_t Pending() const;

 private:
  // Shared with the thread, which may outlive the timer by one callback.
  struct State {
    platform::Mutex mu;
    platform::CondVar cv;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> due ABSL_GUARDED_BY(mu);
    uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
    bool stop ABSL_GUARDED_BY(mu) = false;
    // When the thread wakes next on its own; earlier entries must wake it.
    Clock::time_point wake_at ABSL_GUARDED_BY(mu) = Clock::time_point::max();
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::chain
