#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Process-wide readiness probes: each serving facility owns one and marks it
// ready once it accepts work; the diagnostics health page lists them.
namespace platform::http {

class Probe {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void MarkReady() { ready_.store(true, std::memory_order_release); }
  void MarkNotReady() { ready_.store(false, std::memory_order_release); }
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }

 private:
  const std::string name_;
  std::atomic<bool> ready_{false};
};

// Registers a new probe, initially not ready.
std::shared_ptr<Probe> AddProbe(std::string name);
// Every registered probe as (name, ready), in registration order.
std::vector<std::pair<std::string, bool>> ProbeStates();
// True when every registered probe is ready (and at least one exists).
bool AllProbesReady();

}  // namespace platform::http
