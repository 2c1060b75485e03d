#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/exchange.h"

// Decodes a request into a record described by a small field table. Sources
// are read in a fixed order (path parameters, the form, the JSON body) and
// the first failure ends decoding with the message the client gets.
//
// JSON body rules: read only when Content-Length is declared > 0 and the
// Content-Type contains "application/json"; at most kMaxJsonBody bytes; only
// the first JSON value counts. Keys match with case. When a key repeats, the
// last occurrence wins. Strings are taken with invalid UTF-8 bytes replaced
// by U+FFFD.
namespace platform::httpx {

enum class Source : uint8_t { kPath, kJson };

inline constexpr size_t kMaxJsonBody = size_t{8} << 20;
inline constexpr int kMaxJsonDepth = 10000;
inline constexpr size_t kBodySeenBytes = 1024;

// One text field of a request record R.
template <class R>
struct Field {
  std::string_view key;
  std::string R::*member;
  Source source = Source::kJson;
  bool required = true;
  std::span<const std::string_view> options = {};
};

// A field bound to its destination in one record being decoded.
struct FieldSlot {
  std::string_view key;
  Source source;
  bool required;
  std::span<const std::string_view> options;
  std::string* target;
  uint8_t kind = 0;  // what the JSON body held for the key (decoder's use)
};

// Fills the slots' targets from the request; records the body bytes read in
// ex.body_seen. Returns the client-facing failure, or null.
Error Decode(http::Exchange& ex, std::span<FieldSlot> fields);

template <class R, size_t N>
Error Parse(http::Exchange& ex, R& record, const std::array<Field<R>, N>& table) {
  std::array<FieldSlot, N> slots;
  for (size_t i = 0; i < N; ++i) {
    const Field<R>& f = table[i];
    slots[i] = FieldSlot{f.key, f.source, f.required, f.options, &(record.*f.member)};
  }
  return Decode(ex, slots);
}

// Decodes with the table that `FieldsOf(const R*)` (found by argument-dependent
// lookup in R's namespace) returns.
template <class R>
Error Parse(http::Exchange& ex, R& record) {
  return Parse(ex, record, FieldsOf(static_cast<const R*>(nullptr)));
}

// A plain-text answer: `status`, text/plain, nosniff, `message` and a line feed.
void WriteError(http::Response& w, int status, std::string_view message);

}  // namespace platform::httpx
