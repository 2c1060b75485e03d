/*
 * Picks one ready connection by comparing two candidates' loads. Reset builds a fresh P2cSet and
 * swaps it in under the lock. Pick draws a pair under the lock, lets Choose decide, and counts the
 * call as under way. Each P2cChoice shares ownership of its set, so Done can fold a call's latency
 * and status into that set's decaying figures even after a later Reset replaced it.
 */
#include "platform/discov/p2c.h"

#include <chrono>
#include <cmath>
#include <random>

#include "platform/core/context.h"
#include "platform/log/log.h"
#include "platform/transport/status.h"

namespace platform::discov {

struct P2cSet {
  P2cSet(std::shared_ptr<const P2cOptions> opts, size_t n, int64_t now)
      : options(std::move(opts)), nodes(n), last_stat_ns(now) {}

  std::shared_ptr<const P2cOptions> options;
  std::vector<P2cNode> nodes;
  std::atomic<int64_t> last_stat_ns;
};

namespace {

constexpr int64_t kForcePickNs = 1'000'000'000;
constexpr double kDecayNs = 10e9;
constexpr int64_t kStatEveryNs = 60'000'000'000;
constexpr uint64_t kFullSuccess = 1000;
constexpr uint64_t kHealthySuccess = 500;
constexpr int kDraws = 3;

}  // namespace

P2cOptions DefaultP2cOptions() {
  return P2cOptions{
      .now_ns =
          [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); },
      .random =
          [](uint64_t n) {
            thread_local std::mt19937_64 rng{std::random_device{}()};
            return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
          },
      .stat = [](std::string_view line) { logx::Stat(line); },
  };
}

// Only deadline, unimplemented, internal, unavailable and data-loss codes count as failures. Any
// other code, application errors included, scores as success.
bool P2cAccepted(int code) {
  return code != rpc::kDeadlineExceeded && code != rpc::kUnimplemented && code != rpc::kInternal &&
         code != rpc::kUnavailable && code != rpc::kDataLoss;
}

// With a lag of 10 ms (10,000,000 ns) the root is 3162, and two calls under way give 3162 * 3 =
// 9486. A negative count is treated as zero.
uint64_t P2cNode::Load() const {
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(lag_ns.load(std::memory_order_relaxed)) + 1));
  auto under_way = inflight.load(std::memory_order_relaxed);
  return root * static_cast<uint64_t>(std::max<int64_t>(under_way, 0) + 1);
}

P2cNode& P2cChoice::node() const {
  return set_->nodes[index_];
}

void P2cChoice::Done(int code, int64_t elapsed_ns) const {
  P2cNode& n = node();
  const P2cOptions& opts = *set_->options;
  n.inflight.fetch_sub(1, std::memory_order_relaxed);

  int64_t now = opts.now_ns();
  int64_t previous = n.last_done_ns.exchange(now, std::memory_order_relaxed);
  // The first call after a fresh start has no earlier figure to blend with.
  double w = 0;
  if (n.has_done.exchange(true, std::memory_order_relaxed)) {
    // The old figures' weight falls with the gap since the previous Done. A 1 s gap gives about
    // 0.905, so an old 20 ms lag and a 10 ms call blend to about 19 ms, and one failure takes a
    // success score of 1000 to 905.
    w = std::exp(-static_cast<double>(std::max<int64_t>(now - previous, 0)) / kDecayNs);
  }
  double lag = static_cast<double>(std::max<int64_t>(elapsed_ns, 0));
  double old_lag = static_cast<double>(n.lag_ns.load(std::memory_order_relaxed));
  n.lag_ns.store(static_cast<uint64_t>(old_lag * w + lag * (1 - w)), std::memory_order_relaxed);
  double success = P2cAccepted(code) ? kFullSuccess : 0;
  double old_success = static_cast<double>(n.success.load(std::memory_order_relaxed));
  n.success.store(static_cast<uint64_t>(old_success * w + success * (1 - w)), std::memory_order_relaxed);

  int64_t stamp = set_->last_stat_ns.load(std::memory_order_relaxed);
  // A line is written only a minute after the last one, and only by the caller whose
  // compare-exchange wins. Request counts restart at zero as they are read.
  if (now - stamp < kStatEveryNs || !set_->last_stat_ns.compare_exchange_strong(stamp, now)) {
    return;
  }
  std::string line = "p2c - ";
  for (size_t i = 0; i < set_->nodes.size(); ++i) {
    P2cNode& each = set_->nodes[i];
    if (i > 0) {
      line += "; ";
    }
    line += "conn: " + each.address + ", load: " + std::to_string(each.Load()) +
            ", reqs: " + std::to_string(each.requests.exchange(0, std::memory_order_relaxed));
  }
  opts.stat(line);
}

P2c::P2c(P2cOptions options) : options_(std::make_shared<const P2cOptions>(std::move(options))) {}

// An empty list leaves no set, so Pick returns an empty choice. last_pick_ns starts at now, so no
// connection is forced in during its first second.
void P2c::Reset(const std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>>& ready) {
  int64_t now = options_->now_ns();
  std::shared_ptr<P2cSet> set;
  if (!ready.empty()) {
    set = std::make_shared<P2cSet>(options_, ready.size(), now);
    for (size_t i = 0; i < ready.size(); ++i) {
      set->nodes[i].address = ready[i].first;
      set->nodes[i].channel = ready[i].second;
      set->nodes[i].last_pick_ns.store(now, std::memory_order_relaxed);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  set_ = std::move(set);
}

size_t P2c::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_ ? set_->nodes.size() : 0;
}

P2cChoice P2c::Pick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!set_) {
    return {};
  }
  P2cSet& set = *set_;
  size_t n = set.nodes.size();
  int64_t now = options_->now_ns();
  // With one connection, it is taken without comparison.
  size_t chosen = 0;
  if (n == 2) {
    chosen = Choose(set, 0, 1, now);
  } else if (n > 2) {
    size_t a = 0;
    size_t b = 0;
    for (int draw = 0; draw < kDraws; ++draw) {
      a = options_->random(n);
      // The second draw skips a, so the pair is always distinct: n = 4, a = 2 and a draw of 2 give
      // b = 3.
      b = options_->random(n - 1);
      if (b >= a) {
        ++b;
      }
      // Up to three pairs are drawn looking for two with success above 500. Failing that, the last
      // pair is compared anyway.
      if (set.nodes[a].success.load(std::memory_order_relaxed) > kHealthySuccess &&
          set.nodes[b].success.load(std::memory_order_relaxed) > kHealthySuccess) {
        break;
      }
    }
    chosen = Choose(set, a, b, now);
  }
  set.nodes[chosen].inflight.fetch_add(1, std::memory_order_relaxed);
  set.nodes[chosen].requests.fetch_add(1, std::memory_order_relaxed);
  return P2cChoice(set_, chosen);
}

size_t P2c::Choose(P2cSet& set, size_t first, size_t second, int64_t now) {
  // The lower load goes first; ties keep the drawn order. The other candidate still wins when it
  // has not been picked for over a second and this compare-exchange claims it, so a heavier
  // connection that keeps being drawn is not starved.
  if (set.nodes[second].Load() < set.nodes[first].Load()) {
    std::swap(first, second);
  }
  P2cNode& other = set.nodes[second];
  int64_t picked = other.last_pick_ns.load(std::memory_order_relaxed);
  if (now - picked > kForcePickNs && other.last_pick_ns.compare_exchange_strong(picked, now)) {
    return second;
  }
  set.nodes[first].last_pick_ns.store(now, std::memory_order_relaxed);
  return first;
}

}  // namespace platform::discov
