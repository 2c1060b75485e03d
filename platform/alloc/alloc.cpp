#include "platform/alloc/alloc.h"

#include <malloc.h>

// mimalloc's interface, present only when the binary links it.
extern "C" {
int mi_version(void) __attribute__((weak));
void mi_process_info(size_t* elapsed_msecs, size_t* user_msecs, size_t* system_msecs, size_t* current_rss,
                     size_t* peak_rss, size_t* current_commit, size_t* peak_commit, size_t* page_faults)
    __attribute__((weak));
}

namespace platform::alloc {
namespace {

bool HaveMimalloc() {
  return mi_version != nullptr && mi_process_info != nullptr;
}

}  // namespace

std::string_view Name() {
  return HaveMimalloc() ? "mimalloc" : "glibc";
}

HeapStats ReadHeapStats() {
  HeapStats s;
  if (HaveMimalloc()) {
    size_t elapsed = 0, user = 0, sys = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
    mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    // mimalloc counts the memory it holds committed, not the bytes handed
    // out: all of it shows as in use.
    s.arena = commit;
    s.in_use = commit;
    return s;
  }
  struct mallinfo2 mi = mallinfo2();
  s.arena = mi.arena;
  s.mmapped = mi.hblkhd;
  s.in_use = mi.uordblks + mi.hblkhd;
  s.free_bytes = mi.fordblks;
  return s;
}

}  // namespace platform::alloc
