#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config/document.h"
#include "platform/config/schema.h"
#include "platform/core/error.h"
#include "platform/core/text.h"

namespace platform::config {

// Fills the record at `out` from `doc` (an object) by `schema`: keys matched
// ignoring case, absent keys by their presence rule, strict types, allowed
// values and ranges. The first error stops decoding. Every member the schema
// declares is written, so the struct's own initialisers do not matter.
Error Decode(const Schema& schema, const Value& doc, void* out);

// Parses `text` by the syntax of `path`'s extension and decodes it.
Error DecodeText(std::string_view text, std::string_view path, const Schema& schema, void* out);

// Reads the file at `path`, then DecodeText.
Error DecodeFile(const std::string& path, const Schema& schema, void* out);

template <class T>
Result<T> LoadText(std::string_view text, std::string_view path, const Schema& schema) {
  T out{};
  if (Error err = DecodeText(text, path, schema, &out); !err.ok()) {
    return err;
  }
  return out;
}

template <class T>
Result<T> LoadFile(const std::string& path, const Schema& schema) {
  T out{};
  if (Error err = DecodeFile(path, schema, &out); !err.ok()) {
    return err;
  }
  return out;
}

// Duration text: a signed sequence of decimal numbers, each with a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "1m30s", "-1.5h", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A decimal integer text within 64 bits.
Result<int64_t> ParseInt(std::string_view text);

}  // namespace platform::config
