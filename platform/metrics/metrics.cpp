// Placeholder registry: records nothing. Replaced by the real registry.
#include "platform/metrics/metrics.h"

#include <atomic>

namespace platform::metrics {
namespace {
std::atomic<bool> g_enabled{false};

class NoopCounter : public CounterVec {
 public:
  void Inc(std::initializer_list<std::string_view>) override {}
  void Add(double, std::initializer_list<std::string_view>) override {}
};
class NoopHistogram : public HistogramVec {
 public:
  void Observe(double, std::initializer_list<std::string_view>) override {}
};
}  // namespace

std::shared_ptr<CounterVec> NewCounterVec(const VecOpts&) { return std::make_shared<NoopCounter>(); }
std::shared_ptr<HistogramVec> NewHistogramVec(const VecOpts&) { return std::make_shared<NoopHistogram>(); }
void Enable() { g_enabled = true; }
bool Enabled() { return g_enabled; }
std::string Render() { return {}; }

}  // namespace platform::metrics
