#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

// The process-wide structured logger. Every part of the service writes through
// these functions; what reaches which output is decided by the configuration
// given to SetUp (before SetUp nothing is written).
namespace platform::logx {

// Kinds of entries. Level texts: "debug", "info", "error", "slow", "stat",
// "alert", "fatal" (severe) and "error" for stack-trace entries.
enum class Kind { kDebug, kInfo, kError, kSlow, kStat, kAlert, kSevere, kStack };

// Extra fields of one entry. Values are written as JSON strings unless
// `raw_json` says the value is already valid JSON (numbers, booleans).
struct Field {
  std::string key;
  std::string value;
  bool raw_json = false;
};

struct Extras {
  std::optional<double> duration_ms;  // written as "duration": "%.1fms"
  std::vector<Field> fields;
};

#if defined(__cpp_lib_source_location)
using Loc = std::source_location;
#else
// Compilers whose standard library lacks source_location (clang before 15
// with libstdc++) still have the builtins it is made of.
struct Loc {
  static constexpr Loc current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Loc{file, static_cast<uint_least32_t>(line)};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return line_; }
  const char* file_ = "";
  uint_least32_t line_ = 0;
};
#endif

// Configures the output. Returns an error (for example "log path must be
// set") when it cannot; nothing is changed then.
Error SetUp(const LogConf& conf);
// Flushes and closes the outputs; later entries are dropped. Waits at most
// `limit` in all: an output that takes nothing (a full or hung disk, a pipe
// nobody reads) must not keep an ending process alive.
void Close(std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until every entry written before the call has reached its output
// (and pending compression and clean-up of rotated files have run).
void Flush();

// The program's own output on standard output (results it prints, apart from
// log entries): whole lines, queued and written by a writer thread, so that a
// slow reader of standard output never holds up a request. Flush() and
// Close() write what is queued; the lines keep their order.
void Print(std::string_view lines);

// Entries lost since the process started: dropped because an output's queue
// was full, or not written because the output failed (full disk, ...).
int64_t DroppedEntries();
int64_t FailedEntries();

// The clock of time stamps, rotation and clean-up.
using TimePointFn = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point Now();

// Test hooks. SetClockForTest replaces the clock (nullptr: the system clock).
// SetTerminalForTest overrides whether standard output counts as a terminal
// (nullopt: ask the system); it applies from the next SetUp.
void SetClockForTest(TimePointFn now);
void SetTerminalForTest(std::optional<bool> is_terminal);
// Configures the logger like SetUp (levels, encoding, truncation) but keeps
// the lines in memory instead of writing them; TakeCapturedForTest returns and
// forgets the lines captured so far, each with its final newline.
void SetUpForTest(const LogConf& conf = {});
std::vector<std::string> TakeCapturedForTest();

// Low-level entry point; the helpers below fill it in.
void Write(Kind kind, const ContextPtr* ctx, std::string_view content, const Extras* extras, const Loc& loc);
// Whether an entry of this kind would be written (to skip building content).
bool Enabled(Kind kind);

#define PLATFORM_LOGX_KIND(Name, K)                                                                    \
  inline void Name(std::string_view content, const Loc& loc = Loc::current()) {                        \
    Write(K, nullptr, content, nullptr, loc);                                                          \
  }                                                                                                    \
  inline void Name(const ContextPtr& ctx, std::string_view content, const Loc& loc = Loc::current()) { \
    Write(K, &ctx, content, nullptr, loc);                                                             \
  }                                                                                                    \
  inline void Name##With(const ContextPtr& ctx, std::string_view content, const Extras& extras,        \
                         const Loc& loc = Loc::current()) {                                            \
    Write(K, &ctx, content, &extras, loc);                                                             \
  }

PLATFORM_LOGX_KIND(Debug, Kind::kDebug)
PLATFORM_LOGX_KIND(Info, Kind::kInfo)
PLATFORM_LOGX_KIND(Error, Kind::kError)
PLATFORM_LOGX_KIND(Slow, Kind::kSlow)
PLATFORM_LOGX_KIND(Stat, Kind::kStat)
PLATFORM_LOGX_KIND(Alert, Kind::kAlert)
PLATFORM_LOGX_KIND(Severe, Kind::kSevere)
PLATFORM_LOGX_KIND(Stack, Kind::kStack)

#undef PLATFORM_LOGX_KIND

// A format string checked against its arguments at compile time, with the
// place of the call: the formatted helpers take the arguments after it.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& format, Loc where = Loc::current()) : text(format), loc(where) {}
  fmt::format_string<Args...> text;
  Loc loc;
};

// Formatted entries: the text is formatted only when an entry of the kind is
// written, so that a disabled level costs no formatting (its arguments are
// still evaluated).
#define PLATFORM_LOGX_FORMATTED(Name, K)                                                                   \
  template <class... Args>                                                                                 \
  void Name##f(const ContextPtr& ctx, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {         \
    if (Enabled(K)) {                                                                                      \
      Write(K, &ctx, fmt::format(f.text, std::forward<Args>(args)...), nullptr, f.loc);                    \
    }                                                                                                      \
  }                                                                                                        \
  template <class... Args>                                                                                 \
  void Name##Withf(const ContextPtr& ctx, const Extras& extras, FormatAt<std::type_identity_t<Args>...> f, \
                   Args&&... args) {                                                                       \
    if (Enabled(K)) {                                                                                      \
      Write(K, &ctx, fmt::format(f.text, std::forward<Args>(args)...), &extras, f.loc);                    \
    }                                                                                                      \
  }

PLATFORM_LOGX_FORMATTED(Debug, Kind::kDebug)
PLATFORM_LOGX_FORMATTED(Info, Kind::kInfo)
PLATFORM_LOGX_FORMATTED(Error, Kind::kError)
PLATFORM_LOGX_FORMATTED(Slow, Kind::kSlow)

#undef PLATFORM_LOGX_FORMATTED

}  // namespace platform::logx
