#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Streams JSON text straight into a caller's string: no document tree, no
// per-value allocation. Texts are written as UTF-8 with "<", ">", "&", U+2028
// and U+2029 escaped, and every invalid byte replaced by U+FFFD, so a body is
// safe to embed in HTML and always valid UTF-8.
namespace platform::httpx {

class JsonWriter {
 public:
  static constexpr int kMaxDepth = 64;

  explicit JsonWriter(std::string& out) : out_(out) {}

  // Throws std::length_error past kMaxDepth nested containers.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();

 private:
  void BeforeValue();
  void Open(char c);

  std::string& out_;
  int depth_ = 0;
  // Bit d: the container at depth d already holds an element.
  uint64_t has_element_ = 0;
  bool after_key_ = false;
};

// Appends `s` as a JSON string (quotes included) under the escaping rules above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace platform::httpx
