/*
 * Implements JsonWriter, which writes into the room between pos_ and lim_ at the end of the body's
 * last block. Room calls Grow when short, and Settle commits up to pos_. Commas come from one bit
 * per nesting depth in has_element_, and after_key_ stops a value from taking a comma after its
 * key. Texts first try the PutPlain fast path, which tests and copies in one go; otherwise Escaped
 * quotes them into scratch_ and copies that in. TextObject writes a whole record from key
 * fragments that JsonTextObject prepared.
 */
#include "platform/httpx/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/core/json_escape.h"
#include "platform/core/text.h"

namespace platform::httpx {
namespace {

// Copying through memcpy reads unaligned bytes without breaking alignment or aliasing rules.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr auto kBody = json::Escaping::kBody;

// memcpy for the short texts that make up most keys and values, without a
// call.
void Copy(char* dst, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
#if defined(__SSE2__)
  // The two 16-byte stores overlap for n below 32. For n = 20, bytes 0..15 and 4..19 are written,
  // and the shared bytes get the same values twice.
  if (n >= 16 && n <= 32) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), tail);
    return;
  }
#endif
  // The same overlap is used with 8- and 4-byte words. Texts under 4 bytes, and longer ones
  // outside the ranges above, go to plain memcpy.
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
  // For n = 12, head covers bytes 0..7 and tail bytes 4..11. Both are tested as one 16-byte
  // vector, and a nonzero mask means some byte needs escaping.
  if (n >= 8 && n <= 16) {
    const uint64_t head = Load<uint64_t>(src);
    const uint64_t tail = Load<uint64_t>(src + n - 8);
    if (json::SpecialBytes<kBody>(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head))) != 0)
      return false;
    std::memcpy(dst + 1, &head, 8);
    std::memcpy(dst + 1 + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t head = Load<uint32_t>(src);
    const uint32_t tail = Load<uint32_t>(src + n - 4);
    // The zero padding of the upper half is masked off.
    if ((json::SpecialBytes<kBody>(_mm_set_epi32(0, 0, static_cast<int32_t>(tail), static_cast<int32_t>(head))) &
         0xFF) != 0) {
      return false;
    }
    std::memcpy(dst + 1, &head, 4);
    std::memcpy(dst + 1 + n - 4, &tail, 4);
  } else if (n > 16) {
    // SkipPlain stops at the first byte that needs escaping, so reaching n means none does.
    if (json::SkipPlain(s, 0, kBody) != n) return false;
    Copy(dst + 1, s);
  } else
#endif
  {
    // The shortest texts (and every text without SSE2), byte by byte.
    for (size_t i = 0; i < n; ++i) {
      if (!json::IsPlain(static_cast<unsigned char>(src[i]), kBody)) return false;
      dst[1 + i] = src[i];
    }
  }
  // The closing quote at n + 1 makes n + 2 bytes in all, and the caller's suffix goes right after
  // it.
  dst[n + 1] = '"';
  return true;
}

}  // namespace

void JsonWriter::Grow(size_t n) {
  // The writer settles first so that the bytes written so far are counted before Room may start a
  // new block, and pos_ and lim_ then move to that block.
  Settle();
  std::span<char> room = out_.Room(n);
  pos_ = room.data();
  lim_ = room.data() + room.size();
}

void JsonWriter::Escaped(std::string_view s) {
  scratch_.clear();
  json::AppendQuoted(scratch_, s, kBody);
  std::memcpy(Room(scratch_.size()), scratch_.data(), scratch_.size());
  pos_ += scratch_.size();
}

void JsonWriter::Text(std::string_view s, char suffix) {
  // The three bytes are two quotes plus the suffix. The suffix byte is always stored but only
  // counted when nonzero: "ab" with ':' takes 5 bytes, "ab": .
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

// Top-level values get no comma and simply follow each other. Inside a container, the bit for
// depth_ - 1 records whether the innermost container already holds a value.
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
  // The check comes before anything is written, so a throw leaves no stray bracket or comma. The
  // 64 bits of has_element_ set the limit.
  if (depth_ >= kMaxDepth) throw std::length_error("json: nesting deeper than 64 levels");
  BeforeValue();
  Put(c);
  ++depth_;
  // A new container starts empty; this clears a bit left by an earlier sibling at the same depth.
  has_element_ &= ~(uint64_t{1} << (depth_ - 1));
}

void JsonWriter::Close(char c) {
  --depth_;
  Put(c);
  // AfterValue runs after the decrement, so closing the outermost container settles the body.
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
  // The comma, if any, goes before the key, and after_key_ then keeps the value from adding
  // another.
  BeforeValue();
  Text(key, ':');
  after_key_ = true;
}

JsonTextObject::JsonTextObject(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string key(keys_.empty() ? "{" : ",");
    json::AppendQuoted(key, name, kBody);
    key.push_back(':');
    key_bytes_ += key.size();
    keys_.push_back(std::move(key));
  }
}

void JsonWriter::TextObject(const JsonTextObject& shape, std::span<const std::string_view> values) {
  // The counts are checked before BeforeValue, so a mismatch writes nothing.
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
    // rest now covers only the members after this one plus the brace, which is what the escape
    // path asks for afterwards.
    rest -= k.size() + v.size() + 2;
    if (PutPlain(p + k.size(), v)) {
      p += k.size() + v.size() + 2;
      continue;
    }
    // Escaped writes at pos_, right after the key. If it grows, the Settle in Grow counts the key
    // first.
    pos_ = p + k.size();
    Escaped(v);
    // Room may return a new block, so p carries on from the current pos_.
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
  // Twenty-four bytes holds the 20 digits of the largest uint64 and the sign plus 19 digits of the
  // smallest int64.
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
  // The writer settles before sharing the blocks, so its own text stays ahead of them. The null
  // pointers make the next Room call Grow, placing later bytes after the shared blocks.
  Settle();
  out_.append(json);
  // The shared blocks are not written into: what follows goes after them.
  pos_ = lim_ = nullptr;
  AfterValue();
}

}  // namespace platform::httpx
