#include "platform/http/readiness.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The registry is process-wide and only grows, so this is its single test.
TEST(Readiness, ProbesAreListedInOrderWithTheirState) {
  EXPECT_FALSE(AllProbesReady());
  auto a = AddProbe("rest-0.0.0.0:8888");
  auto b = AddProbe("other");
  using List = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(ProbeStates(), (List{{"rest-0.0.0.0:8888", false}, {"other", false}}));
  a->MarkReady();
  EXPECT_FALSE(AllProbesReady());
  b->MarkReady();
  EXPECT_TRUE(AllProbesReady());
  a->MarkNotReady();
  EXPECT_EQ(ProbeStates(), (List{{"rest-0.0.0.0:8888", false}, {"other", true}}));
  EXPECT_FALSE(AllProbesReady());
}

}  // namespace
}  // namespace platform::http
