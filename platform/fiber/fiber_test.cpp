/*
 * Tests the fiber primitives by running fibers on a LoopThread, whose one thread is bound to its
 * loop, and driving them from the test thread. Resume handles leave the fibers through promises or
 * a shared vector and are called from outside, and the futures LoopThread::Spawn returns tell when
 * each fiber has ended. The cases check that a fiber goes on only on its own loop's thread and
 * ignores stale or repeated wake-ups, that Condition suspends instead of blocking, and that
 * RunBlocking moves work to a pool and brings its exception back. The last case checks that fiber
 * calls made off a loop stop the process.
 */
#include "platform/fiber/fiber.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "platform/exec/worker_pool.h"
#include "platform/fiber/testing.h"

namespace platform::fiber {
namespace {

using namespace std::chrono_literals;

using testing::LoopThread;

TEST(FiberTest, ResumesFromAnotherThreadOnItsOwnLoopAndIgnoresStaleWakeUps) {
  LoopThread loop;
  std::promise<Resume> first;
  std::promise<Resume> second;
  std::vector<std::thread::id> ran_on;
  auto ended = loop.Spawn([&] {
    EXPECT_TRUE(InFiber());
    ran_on.push_back(std::this_thread::get_id());
    // The handle goes out through the promise and is called from the test thread, yet the fiber
    // must go on on the loop's thread.
    Suspend([&](const Resume& r) { first.set_value(r); });
    ran_on.push_back(std::this_thread::get_id());
    Suspend([&](const Resume& r) { second.set_value(r); });
    ran_on.push_back(std::this_thread::get_id());
  });
  Resume r1 = first.get_future().get();
  r1();
  auto f2 = second.get_future();
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  // A second call for the first suspension must not end the second one.
  r1();
  // 100ms without the fiber ending shows that the stale r1 did not end the second suspension.
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  Resume r2 = f2.get();
  r2();
  // A repeated call for the same suspension does nothing, since the fiber is already past it.
  r2();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(ran_on.size(), 3u);
  for (auto id : ran_on) EXPECT_EQ(id, loop.Id());
  EXPECT_FALSE(InFiber());
}

TEST(FiberTest, FibersOfOneLoopWaitForEachOtherWithoutHoldingTheThread) {
  // With a plain condition variable the first waiter would block the loop's
  // only thread and the notifying fiber would never run.
  LoopThread loop;
  std::mutex mu;
  Condition cond;
  int stage = 0;
  auto waiter = loop.Spawn([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (stage == 0) cond.Wait(lock);
    stage = 2;
  });
  // Both fibers share the loop's one thread. The waiter was posted first, runs until Wait suspends
  // it and releases mu, and only then can the notifier take the lock.
  auto notifier = loop.Spawn([&] {
    std::unique_lock<std::mutex> lock(mu);
    stage = 1;
    cond.NotifyAll();
  });
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(notifier.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stage, 2);
}

TEST(FiberTest, ConditionWaitsEndAtTheDeadlineOnFibersAndThreads) {
  LoopThread loop;
  std::mutex mu;
  Condition cond;
  auto timed = [&] {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = Clock::now() + 50ms;
    cond.Wait(lock, deadline);
    EXPECT_GE(Clock::now(), deadline);
  };
  auto on_fiber = loop.Spawn(timed);
  // The same timed wait runs on the test thread while the fiber waits, so Wait is checked both
  // suspending and blocking on one mutex.
  timed();
  ASSERT_EQ(on_fiber.wait_for(5s), std::future_status::ready);
  // The timed-out fiber left no wake-up handle behind: a notify now reaches
  // nobody and a thread waiting after it is not disturbed.
  std::unique_lock<std::mutex> lock(mu);
  cond.NotifyAll();
}

TEST(FiberTest, BlockingWorkRunsOnTheFibersPoolAndItsFailureComesBack) {
  LoopThread loop;
  auto pool = std::make_shared<exec::WorkerPool>("test", 2, 2);
  std::thread::id worker;
  std::thread::id after;
  bool caught = false;
  auto ended = loop.Spawn(
      [&] {
        EXPECT_TRUE(RunBlocking([&] { worker = std::this_thread::get_id(); }));
        after = std::this_thread::get_id();
        try {
          // The exception thrown on the worker thread comes back out of RunBlocking on the fiber.
          RunBlocking([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "boom";
        }
      },
      pool);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_NE(worker, loop.Id());
  EXPECT_EQ(after, loop.Id());
  EXPECT_TRUE(caught);

  pool->Stop();
  bool ran = false;
  // A stopped pool refuses the work: RunBlocking returns false and the lambda never runs.
  auto refused = loop.Spawn([&] { EXPECT_FALSE(RunBlocking([&] { ran = true; })); }, pool);
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(FiberTest, ManyFibersInterleaveOnOneLoop) {
  LoopThread loop;
  constexpr int kFibers = 200;
  std::mutex mu;
  std::vector<Resume> parked;
  std::vector<std::future<void>> ended;
  std::atomic<int> finished{0};
  for (int i = 0; i < kFibers; ++i) {
    // Each of the 200 fibers parks three times, so the test thread must hand out 600 wake-ups in
    // all.
    ended.push_back(loop.Spawn([&] {
      for (int round = 0; round < 3; ++round) {
        Suspend([&](const Resume& r) {
          std::lock_guard<std::mutex> lock(mu);
          parked.push_back(r);
        });
      }
      finished.fetch_add(1);
    }));
  }
  // Wake whoever is parked from this thread until every fiber is through.
  auto until = Clock::now() + 10s;
  while (finished.load() < kFibers && Clock::now() < until) {
    std::vector<Resume> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Swapping the vector out under the lock lets the batch be called without holding mu while
      // fibers park new handles.
      batch.swap(parked);
    }
    for (auto& r : batch) r();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(finished.load(), kFibers);
  for (auto& e : ended) EXPECT_EQ(e.wait_for(1s), std::future_status::ready);
}

TEST(FiberDeathTest, FiberCallsOffALoopStopAtACheck) {
  ASSERT_FALSE(ThreadBound());
  ASSERT_FALSE(InFiber());
  // Each statement must end the process with a message matching its pattern.
  EXPECT_DEATH(Spawn([] {}), "Spawn\\(\\) on a thread that runs no loop");
  EXPECT_DEATH((void)CurrentExecutor(), "CurrentExecutor\\(\\) off a fiber");
  EXPECT_DEATH(Suspend([](const Resume&) {}), "Suspend\\(\\) off a fiber");
}

}  // namespace
}  // namespace platform::fiber
