#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body.h"

// Streams JSON text straight into an answer's body: no document tree, no
// per-value allocation. Texts are escaped under json::Escaping::kBody: "<",
// ">", "&", U+2028 and U+2029 escaped, and every invalid byte replaced by
// U+FFFD, so a body is safe to embed in HTML and always valid UTF-8.
namespace platform::httpx {

// The keys of an object whose members are all texts, each escaped and
// quoted once with the brace or comma before it and its colon: a record of
// them is written as one copy per key and value.
class JsonTextObject {
 public:
  JsonTextObject(std::initializer_list<std::string_view> names);
  size_t size() const { return keys_.size(); }

 private:
  friend class JsonWriter;
  std::vector<std::string> keys_;  // `{"first":`, then `,"next":`
  size_t key_bytes_ = 0;
};

// The writer writes straight into the room at the end of the body's last
// block, so that small pieces cost no growth checks of their own; the body
// counts exactly the text once a top-level value is complete and when the
// writer is destroyed. A large text grows by new blocks: nothing written is
// moved again.
class JsonWriter {
 public:
  static constexpr int kMaxDepth = 64;

  explicit JsonWriter(http::Body& out) : out_(out) {}
  // `expect`: bytes the text will likely take, made room for at once.
  JsonWriter(http::Body& out, size_t expect) : JsonWriter(out) { out_.Expect(expect); }
  ~JsonWriter() { Settle(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Throws std::length_error past kMaxDepth nested containers.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // An object of `shape`'s keys with `values` in their order; throws
  // std::invalid_argument when the counts differ.
  void TextObject(const JsonTextObject& shape, std::span<const std::string_view> values);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text (not checked): its blocks are shared,
  // not copied.
  void Raw(const http::Body& json);

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  // Writes `s` quoted and escaped, followed by `suffix` when not 0.
  void Text(std::string_view s, char suffix);
  // Writes `s` quoted and escaped by the shared escaper; the rare path.
  void Escaped(std::string_view s);
  // Makes room for `n` more bytes at pos_ and returns pos_.
  char* Room(size_t n) {
    if (static_cast<size_t>(lim_ - pos_) < n) Grow(n);
    return pos_;
  }
  void Grow(size_t n);
  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  // A top-level value is complete: the body counts it.
  void AfterValue() {
    if (depth_ == 0) Settle();
  }
  void Settle() { out_.CommitTo(pos_); }

  http::Body& out_;
  char* pos_ = nullptr;  // where the next byte goes, in the body's last block
  char* lim_ = nullptr;  // end of the room there
  std::string scratch_;  // escaped texts, before they are copied in
  int depth_ = 0;
  // Bit d: the container at depth d already holds an element.
  uint64_t has_element_ = 0;
  bool after_key_ = false;
};

}  // namespace platform::httpx
