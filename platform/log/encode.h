#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/log/log.h"
#include "platform/log/timefmt.h"

// Turning one entry into one output line. Everything a caller passes is made
// safe: control characters are escaped, invalid UTF-8 becomes U+FFFD, and the
// line never contains a newline before its end.
namespace platform::logx {

struct Entry {
  Kind kind = Kind::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view content;
  bool truncated = false;
  std::string_view file;  // source file of the caller
  uint32_t line = 0;
  const SpanContext* span = nullptr;  // null or invalid: no trace fields
  const Extras* extras = nullptr;
};

struct Encoder {
  const TimeLayout* layout = nullptr;
  bool json = true;
  bool color = false;  // plain only: colour the level text

  // Appends the entry and a final newline to `out`.
  void Encode(std::string& out, const Entry& e) const;
};

std::string_view LevelText(Kind kind);
// A duration in milliseconds as log entries show it: "12.3ms".
void AppendMillis(std::string& out, double ms);

}  // namespace platform::logx
