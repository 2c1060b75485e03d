#include "platform/alloc/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace platform::alloc {
namespace {

// Built twice: with glibc's allocator and with mimalloc linked in, so that
// the detection of the allocator and both ways of reading it are exercised.
TEST(AllocTest, StatsFollowALargeLiveBlock) {
#ifdef EXPECT_MIMALLOC
  EXPECT_EQ(Name(), "mimalloc");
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
#ifndef EXPECT_MIMALLOC
  // glibc gives a block this large back at once; mimalloc may keep it
  // committed for reuse.
  HeapStats after = ReadHeapStats();
  EXPECT_LE(after.in_use + kBlock, held.in_use);
#endif
}

}  // namespace
}  // namespace platform::alloc
