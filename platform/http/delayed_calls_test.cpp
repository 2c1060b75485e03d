/*
 * Runs DelayedCalls on a real io_context with a 40 ms delay. Each Probe logs its name and measures
 * how long it waited once fired, so the tests check which items fire, in what order, and that none
 * fires before the delay.
 */
#include "platform/http/delayed_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = DelayedCalls::Clock;

struct Probe : DelayedCalls::Item {
  Probe(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void Fire() override {
    EXPECT_FALSE(Registered());
    log->push_back(name);
    waited = Clock::now() - added;
  }
  std::vector<std::string>* log;
  std::string name;
  Clock::time_point added;
  Clock::duration waited{};
};

TEST(DelayedCallsTest, OnlyItemsStillRegisteredAfterTheDelayFireOnceInOrder) {
  boost::asio::io_context loop(1);
  DelayedCalls calls(loop.get_executor(), 40ms);
  std::vector<std::string> fired;
  Probe first(&fired, "first"), removed(&fired, "removed"), late(&fired, "late");
  auto destroyed = std::make_unique<Probe>(&fired, "destroyed");
  // All three are added together, so only the first Add arms the timer.
  for (Probe* p : {&first, &removed, destroyed.get()}) {
    p->added = Clock::now();
    calls.Add(*p);
  }
  boost::asio::steady_timer later(loop, 10ms);
  // At 10 ms, before any item is due, one is removed, one destroyed and one added, which leaves
  // first and late to fire.
  later.async_wait([&](const boost::system::error_code&) {
    removed.Remove();
    destroyed.reset();  // leaves the list on its own
    late.added = Clock::now();
    calls.Add(late);
  });
  // Returns once nothing is left to fire: no timer outlives the items.
  loop.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "late"}));
  EXPECT_GE(first.waited, 40ms);
  EXPECT_GE(late.waited, 40ms);
  EXPECT_FALSE(removed.Registered());

  // The same item may be registered again once it has fired or been removed.
  fired.clear();
  first.added = Clock::now();
  calls.Add(first);
  removed.added = Clock::now();
  calls.Add(removed);
  // restart is needed because run returned when the loop ran out of work.
  loop.restart();
  loop.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "removed"}));
}

TEST(DelayedCallsDeathTest, AddingARegisteredItemStops) {
  boost::asio::io_context loop(1);
  DelayedCalls calls(loop.get_executor(), 40ms);
  std::vector<std::string> fired;
  Probe twice(&fired, "twice");
  calls.Add(twice);
  EXPECT_DEATH(calls.Add(twice), "DelayedCalls::Add of a registered item");
  twice.Remove();
}

}  // namespace
}  // namespace platform::http
