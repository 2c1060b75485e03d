#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/context.h"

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
  // Runs no further callbacks; one that is running is waited for.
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
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> due_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::chain
