#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The escaping of texts in JSON output, for the response writer and the
// logger alike. Every set of rules escapes control characters, keeps valid
// UTF-8 and replaces every invalid byte (overlong forms, surrogate halves,
// values above U+10FFFF, cut sequences), so the output stays on one line and
// is valid UTF-8 whatever a client sent.
namespace platform::json {

enum class Escaping {
  // Response bodies: "<", ">", "&", U+2028 and U+2029 as \u escapes too and
  // an invalid byte as \ufffd, so that a body embeds safely in HTML and
  // script. Backspace and form feed as \u0008 and \u000c; DEL as it is.
  kBody,
  // Log entries: \b and \f, DEL as \u007f, an invalid byte as U+FFFD itself;
  // everything else as it is.
  kLog,
  // Plain-text log lines (not JSON): kLog's rules, with quotes and
  // backslashes left as they are.
  kLogText,
};

// Whether `rules` copy the byte unchanged; bytes from 0x80 up are judged as
// UTF-8 sequences instead and count as not plain here.
constexpr bool IsPlain(unsigned char c, Escaping rules) {
  if (c < 0x20 || c >= 0x80) return false;
  switch (rules) {
    case Escaping::kBody:
      return c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    case Escaping::kLog:
      return c != '"' && c != '\\' && c != 0x7f;
    case Escaping::kLogText:
      return c != 0x7f;
  }
  return false;
}

#if defined(__SSE2__)
// Bit k set: byte k of `v` is not plain under `rules`. For writers that test
// and copy short texts from the same loads.
template <Escaping rules>
inline int SpecialBytes(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so one test catches them
  // together with the control bytes.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  auto add = [&](char c) { special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(c))); };
  if constexpr (rules == Escaping::kBody) {
    for (char c : {'"', '\\', '<', '>', '&'}) add(c);
  } else if constexpr (rules == Escaping::kLog) {
    for (char c : {'"', '\\', '\x7f'}) add(c);
  } else {
    add('\x7f');
  }
  return _mm_movemask_epi8(special);
}
#endif

// Index of the first byte at or after `i` that `rules` do not copy as it
// is (s.size() when none).
size_t SkipPlain(std::string_view s, size_t i, Escaping rules);

// Appends `s` escaped under `rules`, without quotes.
void AppendEscaped(std::string& out, std::string_view s, Escaping rules);

// Appends `s` as a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view s, Escaping rules);

}  // namespace platform::json
