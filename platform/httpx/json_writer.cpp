#include "platform/httpx/json_writer.h"

#include <algorithm>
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

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#if defined(__SSE2__)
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

// memcpy for the short texts that make up most keys and values, without a
// call.
void Copy(char* dst, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
#if defined(__SSE2__)
  if (n >= 16 && n <= 32) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), tail);
    return;
  }
#endif
  if (n >= 8 && n <= 16) {
    const uint64_t head = Load<uint64_t>(src);
    const uint64_t tail = Load<uint64_t>(src + n - 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t head = Load<uint32_t>(src);
    const uint32_t tail = Load<uint32_t>(src + n - 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Writes `s` between quotes at `dst` (room for s.size() + 2 bytes) when it
// needs no escaping; false, with the bytes written meaningless, when it does.
// Short texts are tested and copied from the same loads.
[[gnu::always_inline]] inline bool PutPlain(char* dst, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  dst[0] = '"';
#if defined(__SSE2__)
  if (n >= 8 && n <= 16) {
    const uint64_t head = Load<uint64_t>(src);
    const uint64_t tail = Load<uint64_t>(src + n - 8);
    if (SpecialBytes(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head))) != 0) return false;
    std::memcpy(dst + 1, &head, 8);
    std::memcpy(dst + 1 + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t head = Load<uint32_t>(src);
    const uint32_t tail = Load<uint32_t>(src + n - 4);
    // The zero padding of the upper half is masked off.
    if ((SpecialBytes(_mm_set_epi32(0, 0, static_cast<int32_t>(tail), static_cast<int32_t>(head))) & 0xFF) != 0) {
      return false;
    }
    std::memcpy(dst + 1, &head, 4);
    std::memcpy(dst + 1 + n - 4, &tail, 4);
  } else if (n > 16) {
    if (SkipPlain(s, 0) != n) return false;
    Copy(dst + 1, s);
  } else
#endif
  {
    // The shortest texts (and every text without SSE2), byte by byte.
    for (size_t i = 0; i < n; ++i) {
      if (!kPlain[static_cast<unsigned char>(src[i])]) return false;
      dst[1 + i] = src[i];
    }
  }
  dst[n + 1] = '"';
  return true;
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

void JsonWriter::Grow(size_t n) {
  Settle();
  std::span<char> room = out_.Room(n);
  pos_ = room.data();
  lim_ = room.data() + room.size();
}

void JsonWriter::Escaped(std::string_view s) {
  scratch_.clear();
  AppendJsonString(scratch_, s);
  std::memcpy(Room(scratch_.size()), scratch_.data(), scratch_.size());
  pos_ += scratch_.size();
}

void JsonWriter::Text(std::string_view s, char suffix) {
  char* p = Room(s.size() + 3);
  if (PutPlain(p, s)) {
    // The common case: copied as it is between its quotes.
    p[s.size() + 2] = suffix;
    pos_ += s.size() + (suffix ? 3 : 2);
    return;
  }
  Escaped(s);
  if (suffix) Put(suffix);
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (has_element_ & bit) Put(',');
  has_element_ |= bit;
}

void JsonWriter::Open(char c) {
  if (depth_ >= kMaxDepth) throw std::length_error("json: nesting deeper than 64 levels");
  BeforeValue();
  Put(c);
  ++depth_;
  has_element_ &= ~(uint64_t{1} << (depth_ - 1));
}

void JsonWriter::Close(char c) {
  --depth_;
  Put(c);
  AfterValue();
}

void JsonWriter::BeginObject() {
  Open('{');
}
void JsonWriter::BeginArray() {
  Open('[');
}

void JsonWriter::EndObject() {
  Close('}');
}

void JsonWriter::EndArray() {
  Close(']');
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  Text(key, ':');
  after_key_ = true;
}

JsonTextObject::JsonTextObject(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string key(keys_.empty() ? "{" : ",");
    AppendJsonString(key, name);
    key.push_back(':');
    key_bytes_ += key.size();
    keys_.push_back(std::move(key));
  }
}

void JsonWriter::TextObject(const JsonTextObject& shape, std::span<const std::string_view> values) {
  if (values.size() != shape.keys_.size()) {
    throw std::invalid_argument("json: " + std::to_string(values.size()) + " values for " +
                                std::to_string(shape.keys_.size()) + " keys");
  }
  BeforeValue();
  if (values.empty()) {
    std::memcpy(Room(2), "{}", 2);
    pos_ += 2;
    AfterValue();
    return;
  }
  // Room for the whole object when its texts need no escaping: the plain
  // case, asked for once.
  size_t rest = shape.key_bytes_ + 1;
  for (std::string_view v : values) rest += v.size() + 2;
  char* p = Room(rest);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view k = shape.keys_[i];
    const std::string_view v = values[i];
    Copy(p, k);
    rest -= k.size() + v.size() + 2;
    if (PutPlain(p + k.size(), v)) {
      p += k.size() + v.size() + 2;
      continue;
    }
    pos_ = p + k.size();
    Escaped(v);
    p = Room(rest);
  }
  *p++ = '}';
  pos_ = p;
  AfterValue();
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  Text(s, 0);
  AfterValue();
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char* p = Room(24);
  pos_ = std::to_chars(p, p + 24, v).ptr;
  AfterValue();
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char* p = Room(24);
  pos_ = std::to_chars(p, p + 24, v).ptr;
  AfterValue();
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  const std::string_view t = v ? "true" : "false";
  std::memcpy(Room(t.size()), t.data(), t.size());
  pos_ += t.size();
  AfterValue();
}

void JsonWriter::Null() {
  BeforeValue();
  std::memcpy(Room(4), "null", 4);
  pos_ += 4;
  AfterValue();
}

void JsonWriter::Raw(const http::Body& json) {
  BeforeValue();
  Settle();
  out_.append(json);
  // The shared blocks are not written into: what follows goes after them.
  pos_ = lim_ = nullptr;
  AfterValue();
}

}  // namespace platform::httpx
