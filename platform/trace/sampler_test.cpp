/*
 * Checks that a valid parent's flag overrides the ratio and that, without a parent, the trace id
 * is compared against it.
 */
#include "platform/trace/sampler.h"

#include <gtest/gtest.h>

#include "platform/trace/propagation.h"
#include "platform/trace/test_headers.h"

namespace platform::trace {
namespace {

using testing_util::kParent;

TEST(SamplerTest, ParentDecidesElseTraceIdAgainstRatio) {
  Sampler half(0.5);
  std::array<uint8_t, 16> low{}, high{};
  low[15] = 1;
  high.fill(0xff);
  SpanContext none;
  // With ratio 0.5, an id whose low half is 1 falls under the threshold, and one of all 0xff bytes
  // does not.
  EXPECT_TRUE(half.ShouldSample(none, low));
  EXPECT_FALSE(half.ShouldSample(none, high));

  SpanContext sampled_parent = *ParseTraceparent(kParent);
  SpanContext unsampled_parent = sampled_parent;
  unsampled_parent.flags = 0;
  EXPECT_TRUE(Sampler(0).ShouldSample(sampled_parent, high));
  EXPECT_FALSE(Sampler(1).ShouldSample(unsampled_parent, low));
  EXPECT_FALSE(Sampler(0).ShouldSample(none, low));
  EXPECT_TRUE(Sampler(1).ShouldSample(none, high));
}

}  // namespace
}  // namespace platform::trace
