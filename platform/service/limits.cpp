/*
 * Lifts the open-file soft limit to the hard limit; skips when reading fails or both match.
 */
#include "platform/service/limits.h"

#include <sys/resource.h>

namespace platform::service {

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) {
    return;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform::service
