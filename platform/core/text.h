#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 helpers and the "%q" quoting of texts in messages.
namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;  // bytes consumed; 1 for an invalid byte
};

// Decodes the rune starting at s[i] (i < s.size()). Overlong forms, surrogate
// halves, values above U+10FFFF and truncated sequences yield kRuneError with
// width 1, so every invalid byte is replaced on its own.
Rune DecodeRune(std::string_view s, size_t i);

// ASCII lower case: names on the wire and in files fold the same whatever
// the process's locale; other bytes stay as they are.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// ASCII case-insensitive equality, for header names and media types.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s);
// Appends `s` with every invalid byte replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view s);

// `s` in double quotes with backslash escapes for quotes, backslashes, control
// characters and invalid bytes ("%q").
std::string Quote(std::string_view s);

// The longest prefix of at most `max` bytes that does not split a UTF-8
// sequence.
size_t CutPoint(std::string_view s, size_t max);

// How much of a client's text an answer or a log line quotes: enough to
// recognise it, too little for one request to multiply into megabytes.
inline constexpr size_t kQuoteBytes = 4096;

// Appends at most `max` bytes of `s`, cut where no UTF-8 sequence is split,
// followed by "..." when anything was left out.
void AppendClipped(std::string& out, std::string_view s, size_t max = kQuoteBytes);
std::string Clip(std::string_view s, size_t max = kQuoteBytes);

// Client text for a stream read line by line (standard output, where log
// entries go as well), clipped as Clip does: a line feed becomes \n, a
// carriage return \r, other C0 controls, DEL and bytes that are not UTF-8
// \xNN, C1 controls \u00NN. Printable text, tabs and valid UTF-8 stay as
// they are, so the text can neither end its line nor steer a terminal.
std::string LineSafe(std::string_view s, size_t max = kQuoteBytes);

// How a '+' reads in percent-encoded text: as itself (paths, database
// names) or as a space (query and form values).
enum class PlusIs { kPlus, kSpace };

// `in` with every "%XX" replaced by its byte, or nullopt when an escape is
// cut short or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view in, PlusIs plus);
// The offset of the first '%' that two hexadecimal digits do not follow,
// npos when there is none: where PercentDecode fails.
size_t FindBadEscape(std::string_view in);

// The message of an exception that escaped: what() of a std::exception,
// else "unknown exception".
std::string ExceptionText(const std::exception_ptr& ep);

}  // namespace platform
