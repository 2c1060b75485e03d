#include "platform/service/memory.h"

#include <malloc.h>

namespace platform::service {

void TuneAllocator() {
  constexpr int kMiB = 1 << 20;
  // Fixing either setting turns off glibc's own adjustment of both, so both
  // are set: blocks from 4 MiB up are mapped on their own, and a heap gives
  // back memory only when more than 8 MiB of it is free at its top.
  mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 8 * kMiB);
}

}  // namespace platform::service
