#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

// One document model for configuration files: YAML, TOML and JSON are all
// turned into it before decoding, so decoding rules do not depend on syntax.
namespace platform::config {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  Kind kind = Kind::kNull;
  bool boolean = false;
  // A string's bytes, or a number's decimal text exactly as written; numbers
  // are never rounded through a float before the decoder sees them.
  std::string text;
  std::vector<Value> items;
  // A named type rather than std::pair: a pair cannot hold the still
  // incomplete Value under every standard library.
  std::vector<Member> members;  // document order

  static Value Bool(bool b);
  static Value Number(std::string text);
  static Value String(std::string text);
  static Value Array();
  static Value Object();

  bool is(Kind k) const { return kind == k; }
  // The first member whose key equals `key` ignoring ASCII case.
  const Value* FindIgnoreCase(std::string_view key) const;
  // The first member whose key equals `key` exactly.
  const Value* Find(std::string_view key) const;
};

struct Value::Member {
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

// Printable kind name for messages ("null", "bool", "number", ...).
const char* KindName(Value::Kind kind);

// Nesting deeper than this is refused before any recursive step can run out
// of stack. No real configuration comes close.
inline constexpr int kMaxDepth = 256;
// Upper bound on values one document may expand to (YAML aliases can repeat
// a subtree many times without growing the text).
inline constexpr size_t kMaxValues = size_t{1} << 18;
// Configuration files are small; anything larger is refused unread.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

enum class Syntax { kJson, kYaml, kToml };

// The syntax chosen by the extension of the last path element (the text from
// its last "."), compared ignoring case.
Result<Syntax> SyntaxOf(std::string_view path);

// Parsers. Messages give line and column but never the document's text,
// which may hold passwords.
Result<Value> ParseJson(std::string_view text);
Result<Value> ParseYaml(std::string_view text);
Result<Value> ParseToml(std::string_view text);

// Parses `text` in `syntax`; the top level must be an object.
Result<Value> ParseDocument(std::string_view text, Syntax syntax);

// Reads a whole configuration file, bounded by kMaxFileBytes. Errors carry
// the operating system's text, e.g. "open etc/x.yaml: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform::config
