/*
 * Keeps the process-wide list of readiness probes behind one mutex; each function holds it for its
 * whole walk, so a listing sees one consistent set of entries, while each probe's flag is read
 * atomically.
 */
#include "platform/http/readiness.h"

#include <mutex>

#include "platform/core/mutex.h"

namespace platform::http {
namespace {

struct Registry {
  platform::Mutex mu;
  std::vector<std::shared_ptr<Probe>> probes ABSL_GUARDED_BY(mu);
};

Registry& Probes() {
  static Registry* registry = new Registry();  // outlives every static destructor that may still read it
  return *registry;
}

}  // namespace

std::shared_ptr<Probe> AddProbe(std::string name) {
  auto probe = std::make_shared<Probe>(std::move(name));
  auto& r = Probes();
  platform::MutexLock lock(r.mu);
  r.probes.push_back(probe);
  return probe;
}

std::vector<std::pair<std::string, bool>> ProbeStates() {
  auto& r = Probes();
  platform::MutexLock lock(r.mu);
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(r.probes.size());
  for (const auto& p : r.probes) {
    out.emplace_back(p->Name(), p->IsReady());
  }
  return out;
}

bool AllProbesReady() {
  auto& r = Probes();
  platform::MutexLock lock(r.mu);
  // An empty registry counts as not ready, so a process with no probe registered yet never reports
  // ready.
  if (r.probes.empty()) {
    return false;
  }
  for (const auto& p : r.probes) {
    if (!p->IsReady()) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::http
