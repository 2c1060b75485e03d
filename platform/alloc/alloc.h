#pragma once

#include <cstddef>
#include <string_view>

// The process's memory allocator, whichever it is. The service binary links
// tcmalloc (its per-thread caches make the many small allocations of a
// request a few instructions each, also when another thread frees them);
// tests and sanitizer builds keep glibc's. Both report through here.
namespace platform::alloc {

struct HeapStats {
  size_t arena = 0;       // bytes of the allocator's heaps
  size_t mmapped = 0;     // bytes in blocks mapped one per allocation, beside the heaps (glibc)
  size_t in_use = 0;      // bytes handed out and not yet freed
  size_t free_bytes = 0;  // held but free: caches and free lists
};

// "tcmalloc" or "glibc".
std::string_view Name();

HeapStats ReadHeapStats();

// Bounds the free memory all threads' caches may hold together; the route
// pools run many threads, and unbounded caches would hold memory no request
// needs. No effect with glibc.
void LimitThreadCaches(size_t bytes);

}  // namespace platform::alloc
