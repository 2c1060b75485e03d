/*
 * Escapes text for JSON output under three rule sets, chosen at run time by the public functions
 * and fixed at compile time by the templates they dispatch to. SkipPlainWith finds the next byte
 * the rules do not copy, and AppendEscapedWith copies each run of plain bytes whole up to it.
 * Bytes from 0x80 up always stop the skip, so each multibyte sequence is decoded with DecodeRune
 * and then either kept in the pending run or replaced.
 */
#include "platform/core/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/core/text.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One entry per byte value, built from IsPlain at compile time for each rule set and indexed by
// the unsigned byte.
template <Escaping rules>
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsPlain(static_cast<unsigned char>(c), rules);
  return t;
}();

// Reads sizeof(T) bytes at any alignment through memcpy, for the overlapping tail loads.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Texts are mostly plain, so they are tested 16 bytes at a time where the
// CPU allows.
template <Escaping rules>
size_t SkipPlainWith(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const int mask = SpecialBytes<rules>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  // The short tail (most field values) is tested through two overlapping
  // loads that cover it; padding bytes are masked off.
  const size_t rest = s.size() - i;
  const char* p = s.data() + i;
  if (rest >= 8) {
    // The low half holds the tail's first eight bytes and the high half its last eight. With rest
    // = 11 and a special byte at p+9, bit 14 is set and the low eight bits are zero, so the result
    // is i + 3 + 6 = i + 9.
    const int mask = SpecialBytes<rules>(_mm_set_epi64x(Load<int64_t>(p + rest - 8), Load<int64_t>(p)));
    if (mask & 0xFF) return i + static_cast<size_t>(__builtin_ctz(mask));
    return mask != 0 ? i + rest - 8 + static_cast<size_t>(__builtin_ctz(mask >> 8)) : s.size();
  }
  if (rest >= 4) {
    // The upper eight lanes are zero and count as control bytes, so & 0xFF drops them; with rest =
    // 6 the loads cover p..p+3 and p+2..p+5.
    const int mask = SpecialBytes<rules>(_mm_set_epi32(0, 0, Load<int32_t>(p + rest - 4), Load<int32_t>(p))) & 0xFF;
    if (mask & 0xF) return i + static_cast<size_t>(__builtin_ctz(mask));
    return mask != 0 ? i + rest - 4 + static_cast<size_t>(__builtin_ctz(mask >> 4)) : s.size();
  }
#endif
  while (i < s.size() && kPlain<rules>[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void AppendUnicodeEscape(std::string& out, unsigned char c) {
  const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(u, sizeof u);
}

template <Escaping rules>
void AppendEscapedWith(std::string& out, std::string_view s) {
  constexpr bool kBody = rules == Escaping::kBody;
  size_t run = 0;  // start of the bytes not yet copied
  // Each pass starts at a byte that is not plain; plain bytes and kept sequences wait in the run
  // until an escape or the end flushes them.
  for (size_t i = SkipPlainWith<rules>(s, 0); i < s.size(); i = SkipPlainWith<rules>(s, i)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(s, i);
      // Only a width-1 kRuneError is an invalid byte; a U+FFFD really present in the text decodes
      // with width 3 and is kept.
      const bool invalid = r.value == kRuneError && r.width == 1;
      const bool separator = kBody && (r.value == 0x2028 || r.value == 0x2029);
      if (!invalid && !separator) {
        i += r.width;  // stays in the run
        continue;
      }
      out.append(s.substr(run, i - run));
      if (!kBody) {
        out += kReplacement;
      } else {
        out += invalid ? "\\ufffd" : (r.value == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += r.width;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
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
      case '\b':
        kBody ? AppendUnicodeEscape(out, c) : void(out += "\\b");
        break;
      case '\f':
        kBody ? AppendUnicodeEscape(out, c) : void(out += "\\f");
        break;
      default:
        AppendUnicodeEscape(out, c);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
}

}  // namespace

// Maps the run-time rule set to its compiled instantiation; a value outside the enum leaves i
// unchanged.
size_t SkipPlain(std::string_view s, size_t i, Escaping rules) {
  switch (rules) {
    case Escaping::kBody:
      return SkipPlainWith<Escaping::kBody>(s, i);
    case Escaping::kLog:
      return SkipPlainWith<Escaping::kLog>(s, i);
    case Escaping::kLogText:
      return SkipPlainWith<Escaping::kLogText>(s, i);
  }
  return i;
}

void AppendEscaped(std::string& out, std::string_view s, Escaping rules) {
  switch (rules) {
    case Escaping::kBody:
      return AppendEscapedWith<Escaping::kBody>(out, s);
    case Escaping::kLog:
      return AppendEscapedWith<Escaping::kLog>(out, s);
    case Escaping::kLogText:
      return AppendEscapedWith<Escaping::kLogText>(out, s);
  }
}

void AppendQuoted(std::string& out, std::string_view s, Escaping rules) {
  out.push_back('"');
  AppendEscaped(out, s, rules);
  out.push_back('"');
}

}  // namespace platform::json
