/*
 * Implements the adaptive client breaker. A ring of time buckets counts calls and accepts, and a
 * running sum over the ring gives the drop ratio. Allow compares that ratio against a random draw.
 * Every read or write first calls Advance under the mutex, so expired buckets leave the sum before
 * it is used. Failures also leave a short timestamped trail, and the registry hands out one shared
 * breaker per name.
 */
#include "platform/breaker/breaker.h"

#include <algorithm>
#include <ctime>
#include <random>

namespace platform::breaker {
namespace {

class OpenError : public ErrorBase {
 public:
  std::string Message() const override { return "circuit breaker is open"; }
};

// A single shared instance; IsOpenError tests the root cause by type, so a plain error with the
// same text does not match.
const Error kOpen = std::make_shared<OpenError>();

double DefaultRandom() {
  // One generator per thread, so the draw in Allow needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

Error ErrServiceUnavailable() {
  return kOpen;
}
bool IsOpenError(const Error& err) {
  return As<OpenError>(RootCause(err)) != nullptr;
}

Breaker::Breaker(std::string name, Options opts)
    : name_(std::move(name)), opts_(std::move(opts)), ring_(static_cast<size_t>(opts_.buckets)) {
  if (!opts_.random) opts_.random = DefaultRandom;
  last_ = opts_.now();
}

void Breaker::Advance(Clock::time_point now) {
  // Counts whole buckets passed since last_; for example, 600 ms at 250 ms per bucket gives 2, and
  // the 100 ms remainder carries over.
  auto elapsed = (now - last_) / opts_.bucket;
  if (elapsed <= 0) return;
  // Clearing more than the ring's length would only clear buckets twice, so at most `buckets` are
  // wiped, while the offset still moves by the full elapsed count.
  int64_t steps = std::min<int64_t>(elapsed, opts_.buckets);
  for (int64_t i = 1; i <= steps; ++i) {
    Bucket& b = ring_[static_cast<size_t>((offset_ + i) % opts_.buckets)];
    sum_.total -= b.total;
    sum_.accepts -= b.accepts;
    b = Bucket{};
  }
  offset_ = (offset_ + elapsed) % opts_.buckets;
  // Align to bucket boundaries so that buckets keep their 250 ms width.
  last_ += elapsed * opts_.bucket;
}

double Breaker::DropRatio() {
  std::lock_guard<std::mutex> lock(mu_);
  Advance(opts_.now());
  const int64_t total = sum_.total, accepts = sum_.accepts;
  // With 6 failures and no accepts this is (6 - 5 - 0) / 7, about 0.143; the +1 keeps the divisor
  // positive on an empty window.
  double ratio = (static_cast<double>(total) - opts_.protection - opts_.k * static_cast<double>(accepts)) /
                 static_cast<double>(total + 1);
  return std::max(0.0, ratio);
}

bool Breaker::Allow() {
  double ratio = DropRatio();
  if (ratio <= 0) return true;
  // Refuses with probability equal to the ratio, because the draw is uniform in [0, 1).
  return opts_.random() >= ratio;
}

void Breaker::Add(bool accepted) {
  std::lock_guard<std::mutex> lock(mu_);
  Advance(opts_.now());
  auto& b = ring_[static_cast<size_t>(offset_)];
  b.total++;
  sum_.total++;
  if (accepted) {
    b.accepts++;
    sum_.accepts++;
  }
}

void Breaker::MarkSuccess() {
  Add(true);
}

void Breaker::MarkFailure(std::string_view reason) {
  Add(false);
  // The time text is formatted after Add has released the lock and before it is taken again, so
  // the mutex is never held twice.
  auto t = std::chrono::system_clock::to_time_t(opts_.wall_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_front(std::string(buf) + " " + std::string(reason));
  if (errors_.size() > 5) errors_.pop_back();
}

std::vector<std::string> Breaker::RecentErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {errors_.begin(), errors_.end()};
}

Registry& Registry::Default() {
  static Registry r;
  return r;
}

std::shared_ptr<Breaker> Registry::Get(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    auto it = breakers_.find(name);
    if (it != breakers_.end()) return it->second;
  }
  // Rechecks under the exclusive lock, because operator[] finds an entry another thread inserted
  // in between, so one name never yields two breakers.
  std::unique_lock lock(mu_);
  auto& slot = breakers_[name];
  if (!slot) slot = std::make_shared<Breaker>(name);
  return slot;
}

}  // namespace platform::breaker
