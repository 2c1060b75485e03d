#pragma once

#include <array>
#include <cstdint>

#include "platform/core/context.h"

namespace platform::trace {

// Parent-based ratio sampler: a valid parent's sampled flag decides;
// otherwise the trace id does, so that every service sampling the same ratio
// agrees on a trace.
class Sampler {
 public:
  explicit Sampler(double ratio);
  bool ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& trace_id) const;

 private:
  bool always_ = false;
  uint64_t threshold_ = 0;
};

}  // namespace platform::trace
