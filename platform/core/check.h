#pragma once

// Checked preconditions and invariants of our own code. A broken one logs the
// condition, where it was written and the stack to stderr, then aborts: a
// precondition that fails quietly turns into memory corruption far from the
// caller that broke it. Input from the network never reaches these; it is
// answered with an error instead.
//
//   PLATFORM_CHECK(loop != nullptr);
//   PLATFORM_CHECK_MSG(loop != nullptr, "Spawn needs a thread that runs a loop");
//
// Checks stay on in release builds: each is one predictable branch.
#define PLATFORM_CHECK(cond) PLATFORM_CHECK_MSG(cond, nullptr)
#define PLATFORM_CHECK_MSG(cond, why) \
  (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0 : ::platform::CheckFailed(#cond, __FILE__, __LINE__, why))

namespace platform {

// Writes "check failed: <condition> (<why>) at <file>:<line>" and the stack to
// stderr without allocating through the logger (which may be what failed),
// then aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line, const char* why);

}  // namespace platform
