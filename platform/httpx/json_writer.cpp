#include "platform/httpx/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/text.h"

namespace platform::httpx {
namespace {

// Bytes that may be copied into a JSON string unchanged.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsPlain(static_cast<unsigned char>(c));
  return t;
}();

#if defined(__SSE2__)
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bit k set: byte k of `v` is not plain.
int SpecialBytes(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so one test catches them
  // together with the control bytes.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  for (char c : {'"', '\\', '<', '>', '&'}) special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  return _mm_movemask_epi8(special);
}
#endif

// Index of the first byte at or after `i` that is not plain (s.size() when
// none). Response bodies are mostly plain, so they are tested 16 bytes at a
// time where the CPU allows.
size_t SkipPlain(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const int mask = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  // The short tail (most field values) is tested through two overlapping
  // loads that cover it; padding bytes are masked off.
  const size_t rest = s.size() - i;
  const char* p = s.data() + i;
  if (rest >= 8) {
    const int mask = SpecialBytes(_mm_set_epi64x(Load<int64_t>(p + rest - 8), Load<int64_t>(p)));
    if (mask & 0xFF) return i + static_cast<size_t>(__builtin_ctz(mask));
    return mask != 0 ? i + rest - 8 + static_cast<size_t>(__builtin_ctz(mask >> 8)) : s.size();
  }
  if (rest >= 4) {
    const int mask = SpecialBytes(_mm_set_epi32(0, 0, Load<int32_t>(p + rest - 4), Load<int32_t>(p))) & 0xFF;
    if (mask & 0xF) return i + static_cast<size_t>(__builtin_ctz(mask));
    return mask != 0 ? i + rest - 4 + static_cast<size_t>(__builtin_ctz(mask >> 4)) : s.size();
  }
#endif
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = SkipPlain(s, 0); i < s.size(); i = SkipPlain(s, i)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(s, i);
      const bool invalid = r.value == kRuneError && r.width == 1;
      if (!invalid && r.value != 0x2028 && r.value != 0x2029) {
        i += r.width;
        continue;
      }
      out.append(s.substr(run, i - run));
      out += invalid ? "\\ufffd" : (r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.width;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (has_element_ & bit) out_.push_back(',');
  has_element_ |= bit;
}

void JsonWriter::Open(char c) {
  if (depth_ >= kMaxDepth) throw std::length_error("json: nesting deeper than 64 levels");
  BeforeValue();
  out_.push_back(c);
  ++depth_;
  has_element_ &= ~(uint64_t{1} << (depth_ - 1));
}

void JsonWriter::BeginObject() {
  Open('{');
}
void JsonWriter::BeginArray() {
  Open('[');
}

void JsonWriter::EndObject() {
  --depth_;
  out_.push_back('}');
}

void JsonWriter::EndArray() {
  --depth_;
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace platform::httpx
