#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::sql {

// A text that may be SQL NULL: any record with `String` and `Valid` members.
template <class N>
concept NullableText = requires(const N& n) {
  { n.String } -> std::convertible_to<std::string_view>;
  { n.Valid } -> std::convertible_to<bool>;
};

template <class I>
concept Integer = std::integral<I> && !std::same_as<I, bool>;

// One statement argument, bound to a "?" placeholder. Holds views: the values
// it names must outlive the call.
class Arg {
 public:
  enum class Kind { kText, kNullable, kInt };

  Arg() = default;                                               // the empty text
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}    // NOLINT(google-explicit-constructor)
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}      // NOLINT(google-explicit-constructor)
  Arg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}  // NOLINT(google-explicit-constructor)
  template <Integer I>
  Arg(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  template <NullableText N>
  Arg(const N& n) : kind_(Kind::kNullable), text_(n.String), valid_(n.Valid) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  // False only for a NULL nullable text.
  bool valid() const { return kind_ != Kind::kNullable || valid_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  int64_t int_ = 0;
  bool valid_ = true;
};

// Whether the database compares `s` unequal to the empty text under every
// collation: true when it holds an ASCII letter or digit, which no collation
// ignores. Other texts may equal '' (PAD SPACE collations drop trailing
// blanks, some collations give characters no weight), so only the database
// can tell.
bool NeverEqualsEmpty(std::string_view s);

// Appends `s` as a MySQL string literal body (no quotes).
void AppendEscaped(std::string& out, std::string_view s);

// The statement with each "?" replaced by its argument: texts in single quotes
// with MySQL escaping, nullable texts as "{text valid}", integers in decimal;
// a text longer than kQuoteBytes is shown in part (the rendering only goes to
// the log, and a request may pass megabytes of text).
// Quoted and backquoted spans are copied as they are. Fails when the number
// of placeholders and arguments differ.
Result<std::string> RenderStatement(std::string_view query, std::span<const Arg> args);

}  // namespace platform::sql
