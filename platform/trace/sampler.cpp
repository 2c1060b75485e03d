/*
 * Turns the ratio into a threshold once, then tests each trace id against it.
 */
#include "platform/trace/sampler.h"

namespace platform::trace {

Sampler::Sampler(double ratio) {
  // A ratio of 1 or more, or NaN, samples everything; 0 or less leaves threshold_ at 0.
  if (!(ratio < 1)) {
    always_ = true;
  } else if (ratio > 0) {
    threshold_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
  }
}

bool Sampler::ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& trace_id) const {
  if (parent.valid()) {
    return parent.sampled();
  }
  if (always_) {
    return true;
  }
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) {
    low = low << 8 | trace_id[i];
  }
  // Uses the top 63 of the low 64 bits, so ratio 0.5 (threshold 2^62) samples ids whose byte 8 is
  // below 0x80.
  return (low >> 1) < threshold_;
}

}  // namespace platform::trace
