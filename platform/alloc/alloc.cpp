/*
 * Reports heap figures and bounds thread caches for whichever allocator the process runs. The
 * tcmalloc entry points are declared weak, so their addresses are null unless tcmalloc is linked
 * in. Each function checks that address before taking the tcmalloc path, and otherwise falls back
 * to glibc's mallinfo2.
 */
#include "platform/alloc/alloc.h"

#include <malloc.h>

// tcmalloc's C interface, present only when the binary links it.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
}

namespace platform::alloc {
namespace {

bool HaveTcmalloc() {
  return MallocExtension_GetNumericProperty != nullptr;
}

size_t TcProperty(const char* name) {
  size_t v = 0;
  // A zero return means the lookup failed, and the property then reads as 0 bytes.
  return MallocExtension_GetNumericProperty(name, &v) ? v : 0;
}

}  // namespace

std::string_view Name() {
  return HaveTcmalloc() ? "tcmalloc" : "glibc";
}

HeapStats ReadHeapStats() {
  HeapStats s;
  if (HaveTcmalloc()) {
    size_t heap = TcProperty("generic.heap_size");
    size_t unmapped = TcProperty("tcmalloc.pageheap_unmapped_bytes");
    // Unmapped pages went back to the system, so they are taken out of the arena; the guard keeps
    // the unsigned difference from wrapping.
    s.arena = heap > unmapped ? heap - unmapped : 0;
    s.in_use = TcProperty("generic.current_allocated_bytes");
    s.free_bytes = s.arena > s.in_use ? s.arena - s.in_use : 0;
    return s;
  }
  struct mallinfo2 mi = mallinfo2();
  s.arena = mi.arena;
  s.mmapped = mi.hblkhd;
  // glibc counts mmapped blocks apart from uordblks, so they are added to make in_use cover large
  // live blocks too.
  s.in_use = mi.uordblks + mi.hblkhd;
  s.free_bytes = mi.fordblks;
  return s;
}

void LimitThreadCaches(size_t bytes) {
  if (MallocExtension_SetNumericProperty != nullptr) {
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", bytes);
  }
}

}  // namespace platform::alloc
