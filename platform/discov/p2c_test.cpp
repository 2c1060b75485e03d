#include "platform/discov/p2c.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <thread>

#include "platform/transport/status.h"

namespace platform::discov {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

// A clock moved by hand, a queue of random draws and the captured stat lines.
class P2cTest : public ::testing::Test {
 protected:
  P2cTest()
      : p2c_(P2cOptions{
            .now_ns = [this] { return now_; },
            .random =
                [this](uint64_t n) {
                  EXPECT_FALSE(draws_.empty()) << "unexpected random draw";
                  uint64_t v = draws_.empty() ? 0 : draws_.front();
                  if (!draws_.empty()) {
                    draws_.pop_front();
                  }
                  EXPECT_LT(v, n);
                  return v;
                },
            .stat = [this](std::string_view line) { stats_.emplace_back(line); },
        }) {}

  void Ready(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> ready;
    for (const auto& n : names) {
      ready.emplace_back(n, nullptr);
    }
    p2c_.Reset(ready);
  }

  P2cChoice Pick(std::deque<uint64_t> draws = {}) {
    draws_ = std::move(draws);
    P2cChoice c = p2c_.Pick();
    EXPECT_TRUE(c);
    return c;
  }

  int64_t now_ = 5000 * kSecond;
  std::deque<uint64_t> draws_;
  std::vector<std::string> stats_;
  P2c p2c_;
};

TEST(P2cNode, LoadIsRootOfLagTimesCallsUnderWay) {
  struct Case {
    uint64_t lag;
    int64_t inflight;
    uint64_t load;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {99, 0, 10}, {99, 2, 30}, {100, 0, 10}, {1'000'000, 1, 2000}}) {
    SCOPED_TRACE(testing::Message() << "lag " << c.lag << " inflight " << c.inflight);
    P2cNode n;
    n.lag_ns = c.lag;
    n.inflight = c.inflight;
    EXPECT_EQ(n.Load(), c.load);
  }
}

TEST(P2cAccepted, OnlyBreakerFailuresCountAgainstAConnection) {
  for (int code = 0; code <= 16; ++code) {
    SCOPED_TRACE(code);
    bool failure = code == rpc::kDeadlineExceeded || code == rpc::kUnimplemented || code == rpc::kInternal ||
                   code == rpc::kUnavailable || code == rpc::kDataLoss;
    EXPECT_EQ(P2cAccepted(code), !failure);
  }
}

TEST_F(P2cTest, NothingReadyGivesNoChoiceAndOneReadyIsAlwaysChosen) {
  EXPECT_FALSE(p2c_.Pick());
  Ready({"a"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pick().node().address, "a");
  }
  EXPECT_EQ(Pick().node().inflight.load(), 4);
  Ready({});
  EXPECT_FALSE(p2c_.Pick());
}

TEST_F(P2cTest, LowerLoadWinsAndTiesGoToTheFirstOfThePair) {
  Ready({"a", "b"});
  P2cChoice first = Pick();
  EXPECT_EQ(first.node().address, "a");
  // a now has a call under way, doubling its load.
  P2cChoice second = Pick();
  EXPECT_EQ(second.node().address, "b");
  first.Done(0, 1 * kMs);
  second.Done(0, 9 * kMs);
  // sqrt(1ms) = 1000 against sqrt(9ms) = 3000.
  EXPECT_EQ(first.node().Load(), 1000u);
  EXPECT_EQ(second.node().Load(), 3000u);
  for (int i = 0; i < 3; ++i) {
    P2cChoice c = Pick();
    EXPECT_EQ(c.node().address, "a");
    c.Done(0, 1 * kMs);
  }
}

TEST_F(P2cTest, ConnectionNotChosenForMoreThanASecondIsTakenOnce) {
  Ready({"a", "b"});
  P2cChoice a = Pick();
  P2cChoice b = Pick();
  ASSERT_EQ(b.node().address, "b");
  a.Done(0, 1 * kMs);
  b.Done(0, 50 * kMs);
  int64_t b_last_chosen = now_;

  now_ = b_last_chosen + kSecond;
  EXPECT_EQ(Pick().node().address, "a") << "exactly one second is not more than one second";
  now_ = b_last_chosen + kSecond + 1;
  EXPECT_EQ(Pick().node().address, "b");
  EXPECT_EQ(Pick().node().address, "a");
}

TEST_F(P2cTest, DrawsUpToThreePairsUntilBothAreHealthy) {
  Ready({"a", "b", "c"});
  // Healthy pair at the first draw: the remaining draws stay unused.
  P2cChoice c1 = Pick({0, 0, 1, 1, 2, 0});
  EXPECT_EQ(c1.node().address, "a");
  EXPECT_EQ(draws_.size(), 4u);
  c1.Done(rpc::kUnavailable, 0);
  EXPECT_EQ(c1.node().success.load(), 0u);

  // (b, c) is healthy at once; b is the first of the pair.
  P2cChoice c2 = Pick({1, 1});
  EXPECT_EQ(c2.node().address, "b");
  c2.Done(rpc::kInternal, 0);

  // (a, b), (b, a) and (c, a) all hold an unhealthy connection: the third
  // pair is used and its first member wins the tie.
  P2cChoice c3 = Pick({0, 0, 1, 0, 2, 0});
  EXPECT_TRUE(draws_.empty());
  EXPECT_EQ(c3.node().address, "c");
}

TEST_F(P2cTest, FiguresDecayOverTenSeconds) {
  Ready({"a"});
  P2cChoice c = Pick();
  c.Done(0, 100 * kMs);
  EXPECT_EQ(c.node().lag_ns.load(), static_cast<uint64_t>(100 * kMs)) << "the first call is taken as it is";
  EXPECT_EQ(c.node().success.load(), 1000u);

  now_ += 10 * kSecond;
  c = Pick();
  c.Done(rpc::kUnavailable, 300 * kMs);
  double w = std::exp(-1.0);
  EXPECT_NEAR(static_cast<double>(c.node().lag_ns.load()), 100 * kMs * w + 300 * kMs * (1 - w), 1.0);
  EXPECT_NEAR(static_cast<double>(c.node().success.load()), 1000 * w, 1.0);

  // A code the breaker accepts feeds a full score back.
  uint64_t before = c.node().success.load();
  now_ += 5 * kSecond;
  c = Pick();
  c.Done(rpc::kNotFound, 300 * kMs);
  double w5 = std::exp(-0.5);
  EXPECT_NEAR(static_cast<double>(c.node().success.load()), before * w5 + 1000 * (1 - w5), 1.0);

  // No time passed since the previous call ended: the old figure stays.
  uint64_t lag = c.node().lag_ns.load();
  c = Pick();
  c.Done(0, 900 * kMs);
  EXPECT_EQ(c.node().lag_ns.load(), lag);
}

TEST_F(P2cTest, ResetStartsEveryFigureAfresh) {
  Ready({"a", "b"});
  P2cChoice a = Pick();
  a.Done(rpc::kUnavailable, 80 * kMs);
  P2cChoice held = Pick();
  ASSERT_EQ(a.node().success.load(), 0u);

  Ready({"a", "b"});
  P2cChoice fresh = Pick();
  EXPECT_EQ(fresh.node().address, "a");
  EXPECT_EQ(fresh.node().lag_ns.load(), 0u);
  EXPECT_EQ(fresh.node().success.load(), 1000u);
  EXPECT_EQ(fresh.node().inflight.load(), 1);
  EXPECT_EQ(fresh.node().requests.load(), 1);
  // A call picked from the old set may still end; it touches only old figures.
  held.Done(0, 10 * kMs);
  EXPECT_EQ(Pick().node().address, "b");
}

TEST_F(P2cTest, StatLineEveryMinuteWithLoadsAndRequests) {
  Ready({"a", "b"});
  P2cChoice a = Pick();
  P2cChoice b = Pick();
  a.Done(0, 4 * kMs);
  P2cChoice b2 = Pick();
  ASSERT_EQ(b2.node().address, "b");
  EXPECT_TRUE(stats_.empty());

  now_ += 60 * kSecond;
  b.Done(0, 16 * kMs);
  ASSERT_EQ(stats_.size(), 1u);
  // a: sqrt(4ms) = 2000, idle; b: sqrt(16ms) = 4000 with one call under way.
  EXPECT_EQ(stats_[0], "p2c - conn: a, load: 2000, reqs: 1; conn: b, load: 8000, reqs: 2");

  b2.Done(0, 16 * kMs);
  EXPECT_EQ(stats_.size(), 1u) << "one line per minute";
  now_ += 60 * kSecond;
  Pick().Done(0, 16 * kMs);
  ASSERT_EQ(stats_.size(), 2u);
  EXPECT_EQ(stats_[1], "p2c - conn: a, load: 2000, reqs: 0; conn: b, load: 4000, reqs: 1");
}

// Picks and call ends race with each other and with a set being replaced, as
// they do under load when discovery changes the peers. Every call must end
// on the node it started on, so nothing stays counted as under way.
TEST(P2cConcurrency, PicksDonesAndResetsFromManyThreads) {
  P2cOptions options = DefaultP2cOptions();
  options.stat = [](std::string_view) {};
  P2c p2c(options);
  auto ready = [](int n) {
    std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> set;
    for (int i = 0; i < n; ++i) {
      set.emplace_back("peer" + std::to_string(i), nullptr);
    }
    return set;
  };
  p2c.Reset(ready(3));

  // The callers go on for a while after the last replacement, so the final
  // set has seen overlapping picks and ends of its own.
  constexpr int kThreads = 4;
  constexpr int kResets = 300;
  constexpr int kCallsAfter = 3000;
  std::atomic<bool> resets_done{false};
  std::atomic<int> picked{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      std::vector<P2cChoice> open;
      int after = 0;
      for (int i = 0; !resets_done.load() || after++ < kCallsAfter; ++i) {
        P2cChoice c = p2c.Pick();
        if (!c) {
          continue;
        }
        picked.fetch_add(1);
        open.push_back(std::move(c));
        // Keep a few calls under way so ends overlap with later picks.
        if (open.size() > 3) {
          open.front().Done(i % 7 == 0 ? rpc::kUnavailable : 0, (t + 1) * kMs);
          open.erase(open.begin());
        }
      }
      for (const P2cChoice& c : open) {
        c.Done(0, kMs);
      }
    });
  }
  for (int i = 0; i < kResets; ++i) {
    p2c.Reset(ready(2 + i % 3));
    std::this_thread::yield();
  }
  resets_done = true;
  for (auto& c : callers) {
    c.join();
  }

  EXPECT_GT(picked.load(), 0);
  // The last set has seen only whole calls: nothing left under way.
  for (size_t i = 0; i < p2c.Size(); ++i) {
    P2cChoice c = p2c.Pick();
    ASSERT_TRUE(c);
    EXPECT_EQ(c.node().inflight.load(), 1) << c.node().address;
    c.Done(0, kMs);
  }
}

}  // namespace
}  // namespace platform::discov
