#pragma once

#include <string>

#include "platform/core/error.h"

namespace platform::service {

// "YYYY/MM/DD hh:mm:ss " in local time: the prefix of start-up failure lines.
std::string DatePrefix();

// Ends the process with status 1 after writing the reason, a blank line and
// the stack of the caller to standard error (behind the date prefix) and as a
// "fatal" log entry.
[[noreturn]] void Fatal(const Error& reason);

// The last words of a process about to end itself, whichever way: runs the
// shutdown hooks (the tracer's flush, ...) and closes the log outputs, each
// waited for a bounded time so that a hung disk or collector cannot keep the
// process alive. A concurrent caller waits for the first.
void PrepareToEnd();

// PrepareToEnd, flushes standard output and ends the process with `code`
// without running static destructors (library threads may still be running).
[[noreturn]] void Exit(int code);

}  // namespace platform::service
