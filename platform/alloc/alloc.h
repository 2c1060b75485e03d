#pragma once

#include <cstddef>
#include <string_view>

// The process's memory allocator, whichever it is. The service binary links
// mimalloc (its per-thread free lists make the many small allocations of a
// request a few instructions each, also when another thread frees them, and
// it touches little memory at start-up); tests and sanitizer builds keep
// glibc's. Both report through here.
namespace platform::alloc {

struct HeapStats {
  size_t arena = 0;       // bytes of the allocator's heaps
  size_t mmapped = 0;     // bytes in blocks mapped one per allocation, beside the heaps (glibc)
  size_t in_use = 0;      // bytes handed out and not yet freed
  size_t free_bytes = 0;  // held but free: caches and free lists
};

// "mimalloc" or "glibc".
std::string_view Name();

HeapStats ReadHeapStats();

}  // namespace platform::alloc
