/*
 * Builds the whole failure report in one string: the condition, the optional reason, the file and
 * line, then the captured stack. It writes that string to stderr and aborts the process.
 */
#include "platform/core/check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/core/error.h"

namespace platform {

void CheckFailed(const char* condition, const char* file, int line, const char* why) {
  std::string text = "check failed: ";
  text += condition;
  if (why != nullptr) {
    text += " (";
    text += why;
    text += ")";
  }
  text += " at ";
  text += file;
  text += ":";
  text += std::to_string(line);
  text += "\n";
  // Drops the two innermost recorded frames, so the trace starts nearer the code whose check
  // failed.
  text += Stack::Capture(2).Format();
  // One write so that lines of threads failing together do not interleave.
  const char* p = text.data();
  size_t left = text.size();
  // write() may take fewer bytes than asked, so this loops until everything is out. It gives up on
  // an error or a zero count, since the process aborts next anyway.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace platform
