/*
 * Parses JSON text into a Value tree with rapidjson's event reader, run iteratively and with
 * numbers kept as their source text. Builder turns the events into Values, keeping a stack of
 * pointers to the containers still open. ParseJson refuses NUL bytes, runs the reader on a
 * NUL-terminated copy and reports failures as "json: line L, column C: message".
 */
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

#include "platform/config/document.h"

namespace platform::config {
namespace {

// Builds a Value from reader events with an explicit stack; the reader runs
// in its iterative mode, so neither side recurses on nesting.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return Add(Value()) != nullptr; }
  bool Bool(bool b) { return Add(Value::Bool(b)) != nullptr; }
  // With kParseNumbersAsStringsFlag every number arrives here as text, so no digits are lost to
  // rounding; for example, 18446744073709551616 stays exact.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(Value::Number(std::string(s, n))) != nullptr;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Value::String(std::string(s, n))) != nullptr; }
  // The key waits here until the next value event, and Add then moves it into the member pair.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::Object()); }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() { return Open(Value::Array()); }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

  bool too_deep() const { return too_deep_; }
  Value& root() { return root_; }

 private:
  // Only the innermost open container ever receives values. Growing its vector therefore never
  // moves a container that is still on the stack, so the stored pointers stay valid.
  Value* Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is(Value::Kind::kArray)) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key_), std::move(v));
    return &top->members.back().second;
  }

  // Returning false makes the reader stop with a generic termination error; too_deep_ lets
  // ParseJson report the real cause.
  bool Open(Value v) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Add(std::move(v)));
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool too_deep_ = false;
};

std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  // The reader treats NUL as the end of input; refuse it rather than silently
  // ignoring whatever follows.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return NewPlainError("json: " + Position(text, nul) + ": invalid character NUL");
  }
  std::string owned(text);
  rapidjson::StringStream stream(owned.c_str());
  rapidjson::Reader reader;
  Builder builder;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    std::string what = builder.too_deep() ? "nesting deeper than " + std::to_string(kMaxDepth) + " levels"
                                          : rapidjson::GetParseError_En(result.Code());
    return NewPlainError("json: " + Position(text, result.Offset()) + ": " + what);
  }
  return std::move(builder.root());
}

}  // namespace platform::config
