#pragma once

// The CPU profiler serves one user at a time: the profiling page or the
// SIGUSR2 profiles.
namespace platform::diag {

bool TryAcquireProfiler();
void ReleaseProfiler();

class ProfilerGuard {
 public:
  ProfilerGuard() : owned_(TryAcquireProfiler()) {}
  ~ProfilerGuard() {
    if (owned_) {
      ReleaseProfiler();
    }
  }
  ProfilerGuard(const ProfilerGuard&) = delete;
  ProfilerGuard& operator=(const ProfilerGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

}  // namespace platform::diag
