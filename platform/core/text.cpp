/*
 * Decodes, checks and rewrites UTF-8 text for messages, logs and URLs. DecodeRune is the one
 * decoder: ValidUtf8, AppendValidUtf8, Quote and LineSafe walk the text with it and treat a
 * width-1 kRuneError as one invalid byte. CutPoint picks where AppendClipped, Clip and LineSafe
 * shorten a text without splitting a sequence. PercentDecode and FindBadEscape share the same
 * digit test, so FindBadEscape points at the escape where PercentDecode fails.
 */
#include "platform/core/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Runes shown as escapes: C1 controls, format and separator characters,
// private use and non-characters.
bool Printable(char32_t r) {
  // Called only on valid runes from 0x80 up, so r < 0xA0 means a C1 control; (r & 0xFFFE) ==
  // 0xFFFE catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  return !(r < 0xA0 || r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
           (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE);
}

// Encodes r by its size class; kRuneError (0xFFFD) takes the three-byte branch and becomes EF BF
// BD.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong two-byte forms and F5 up only values above
  // U+10FFFF, so they fall to the else branch; min catches the remaining overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A sequence cut off by the end is one invalid lead byte; its continuation bytes are then
  // judged, and replaced, one by one.
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // ED A0 80 decodes to 0xD800, a surrogate, so only ED is rejected here, and A0 and 80 are then
  // each rejected as lead bytes: three replacements.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: most texts are all ASCII.
    if (uint64_t word = 0; i + 8 <= s.size()) {
      std::memcpy(&word, s.data() + i, 8);
      // No byte of the eight has its high bit set, so all are ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Replaces just this one byte and restarts the run after it; valid sequences stay in the run
    // and are copied with it.
    if (r.value == kRuneError && r.width == 1) {
      out.append(s.substr(run, i - run));
      AppendRune(out, kRuneError);
      run = i + 1;
    }
    i += r.width;
  }
  out.append(s.substr(run));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(s, i);
      if (r.value == kRuneError && r.width == 1) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (Printable(r.value)) {
        out.append(s.substr(i, r.width));
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, r.value < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(r.value));
        out += buf;
      }
      i += r.width;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

size_t CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t cut = max;
  // Back off over continuation bytes (at most three) to a character start.
  while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // With s = "ab\xC3\xA9" and max = 3, s[3] is a continuation byte, so cut steps back to 2, where
  // the sequence starts, and the prefix is "ab". When three steps do not reach a start, or cut
  // reaches 0 on a continuation byte, max is returned.
  return (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 ? max : cut;
}

void AppendClipped(std::string& out, std::string_view s, size_t max) {
  if (s.size() <= max) {
    out.append(s);
    return;
  }
  out.append(s.substr(0, CutPoint(s, max)));
  out.append("...");
}

std::string Clip(std::string_view s, size_t max) {
  std::string out;
  AppendClipped(out, s, max);
  return out;
}

std::string LineSafe(std::string_view s, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = s.size() > max;
  // The cut comes before escaping, so escapes and the appended "..." can make the output longer
  // than max.
  if (cut) s = s.substr(0, CutPoint(s, max));
  std::string out;
  out.reserve(s.size() + (cut ? 3 : 0));
  size_t run = 0;  // start of the bytes not yet copied
  // Replaces the `width` bytes at `i` by `prefix` and the two hex digits of `v`.
  const auto escape = [&](size_t i, size_t width, std::string_view prefix, unsigned v) {
    out.append(s.substr(run, i - run));
    out.append(prefix);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
    run = i + width;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII and tab stay in the pending run.
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      out.append(s.substr(run, i - run));
      out.append(c == '\n' ? "\\n" : "\\r");
      run = ++i;
    } else if (c < 0x80) {
      escape(i++, 1, "\\x", c);
    } else {
      const Rune r = DecodeRune(s, i);
      if (r.value == kRuneError && r.width == 1) {
        escape(i, 1, "\\x", c);
      } else if (r.value < 0xA0) {
        escape(i, r.width, "\\u00", static_cast<unsigned>(r.value));
      }
      i += r.width;
    }
  }
  out.append(s.substr(run));
  if (cut) out.append("...");
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view in, PlusIs plus) {
  const std::string_view stops = plus == PlusIs::kSpace ? "%+" : "%";
  // Under kSpace a '+' is also a stop; decoded bytes are never rescanned, so "%2B" still yields
  // '+'.
  size_t i = in.find_first_of(stops);
  if (i == std::string_view::npos) {
    return std::string(in);  // the common case: nothing to decode
  }
  std::string out;
  out.reserve(in.size());
  out.append(in.substr(0, i));
  for (;;) {
    // The runs between escapes are copied whole.
    size_t at = in.find_first_of(stops, i);
    // When at is npos, at - i is huge, and substr copies everything up to the end.
    out.append(in.substr(i, at - i));
    if (at == std::string_view::npos) {
      return out;
    }
    if (in[at] == '+') {
      out.push_back(' ');
      i = at + 1;
      continue;
    }
    // Both digits must exist (at + 2 < size); "a%2Fb" gives hi 2 and lo 15, so the byte 0x2F.
    int hi = at + 2 < in.size() ? HexValue(in[at + 1]) : -1;
    int lo = hi >= 0 ? HexValue(in[at + 2]) : -1;
    if (lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = at + 3;
  }
}

size_t FindBadEscape(std::string_view in) {
  // Steps past the two digits of a checked escape, which cannot themselves be '%'.
  for (size_t at = in.find('%'); at != std::string_view::npos; at = in.find('%', at + 3)) {
    if (at + 2 >= in.size() || HexValue(in[at + 1]) < 0 || HexValue(in[at + 2]) < 0) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::string ExceptionText(const std::exception_ptr& ep) {
  try {
    // Rethrows so that the catch clauses can tell a std::exception from any other thrown type.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform
