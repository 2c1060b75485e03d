#include "platform/alloc/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace platform::alloc {
namespace {

// Built twice: with glibc's allocator and with tcmalloc linked in, so that
// the detection of the allocator and both ways of reading it are exercised.
TEST(AllocTest, StatsFollowALargeLiveBlock) {
#ifdef EXPECT_TCMALLOC
  EXPECT_EQ(Name(), "tcmalloc");
#else
  EXPECT_EQ(Name(), "glibc");
#endif
  constexpr size_t kBlock = 32 << 20;
  HeapStats before = ReadHeapStats();
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  HeapStats held = ReadHeapStats();
  EXPECT_GE(held.in_use, before.in_use + kBlock);
  EXPECT_GE(held.arena + held.mmapped, held.in_use);
  block.reset();
  HeapStats after = ReadHeapStats();
  EXPECT_LE(after.in_use + kBlock, held.in_use);
  LimitThreadCaches(4 << 20);  // accepted by either allocator
}

}  // namespace
}  // namespace platform::alloc
