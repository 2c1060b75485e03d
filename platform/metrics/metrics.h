#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Process-wide metrics registry with Prometheus text exposition. Vectors are
// created once (at bind or construction time) and updated on the hot path.
// Nothing is recorded until Enable() has been called (by the metrics listener
// or the diagnostics server's metrics page).
namespace platform::metrics {

struct VecOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::vector<std::string> Labels;
  std::vector<double> Buckets;  // histograms only
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  // Label values in the order of VecOpts::Labels; a call with another number
  // of values than labels is dropped.
  virtual void Inc(std::initializer_list<std::string_view> labels) = 0;
  virtual void Add(double v, std::initializer_list<std::string_view> labels) = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  virtual void Observe(double v, std::initializer_list<std::string_view> labels) = 0;
};

// Full name: Namespace, Subsystem and Name joined by "_" (empty parts left
// out). Asking again for a registered name with the same kind and labels
// returns the registered vector. Histograms without Buckets get
// .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::shared_ptr<CounterVec> NewCounterVec(const VecOpts& opts);
std::shared_ptr<HistogramVec> NewHistogramVec(const VecOpts& opts);

void Enable();
bool Enabled();
// The whole registry in the Prometheus text exposition format.
std::string Render();

}  // namespace platform::metrics
