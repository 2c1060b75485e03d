/*
 * Drives WorkerPool with a Gate that holds jobs until it is opened, checking the thread cap, the
 * queue limit, exceptions escaping jobs, Stop draining the queue, and idle retirement.
 */
#include "platform/exec/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace platform::exec {
namespace {

// Blocks jobs until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// With 2 threads and a queue of 1, the first two jobs occupy both threads, the third is queued and
// the fourth is refused, so done ends at 3.
TEST(WorkerPool, RunsUpToMaxThreadsThenQueuesThenRefuses) {
  WorkerPool pool("t", 2, 1);
  Gate gate;
  std::latch started(2);
  std::atomic<int> done{0};
  auto blocking = [&] {
    started.count_down();
    gate.Wait();
    ++done;
  };
  ASSERT_TRUE(pool.Submit(blocking));
  ASSERT_TRUE(pool.Submit(blocking));
  started.wait();  // both threads are busy: the pool really runs two jobs at once
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  EXPECT_EQ(pool.Queued(), 1u);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, EscapingExceptionDoesNotStopTheWorker) {
  WorkerPool pool("t", 1, 4);
  std::promise<bool> ran;
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  // A non-std exception exercises the catch-all branch.
  ASSERT_TRUE(pool.Submit([] { throw 42; }));
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(true); }));
  EXPECT_TRUE(ran.get_future().get());
}

TEST(WorkerPool, StopRunsQueuedJobsAndRefusesNewOnes) {
  WorkerPool pool("t", 1, 8);
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] {
    gate.Wait();
    ++done;
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
  }
  // Stop runs on another thread while the first job still blocks, so it must wait and then run all
  // three queued jobs.
  std::thread stopper([&] { pool.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPool, IdleThreadsRetireAndNewOnesStartOnDemand) {
  // A queue of 0 forces each Submit to start or reuse a thread; the second round checks that
  // threads start again once every earlier one has retired.
  WorkerPool pool("t", 3, 0, std::chrono::milliseconds(10));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::latch ran(3);
    Gate gate;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        ran.count_down();
        gate.Wait();
      }));
    }
    ran.wait();
    EXPECT_EQ(pool.Threads(), 3u);
    gate.Open();
    // Waits for the retirement itself; the bound only keeps a broken pool
    // from hanging the test run.
    for (int i = 0; i < 5000 && pool.Threads() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.Threads(), 0u);
  }
}

}  // namespace
}  // namespace platform::exec
