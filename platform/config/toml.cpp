/*
 * Parses TOML text with toml++ and converts the resulting table into a Value tree. ParseToml first
 * runs CheckDepth, a character scan that bounds nesting from above, and only then the parser.
 * Convert then walks the parsed nodes recursively, checks kMaxDepth once more, and maps tables,
 * arrays, strings, booleans, integers, floats and date-times to Values. Every error begins with
 * "toml: line L" and adds a column where the parser or the node gives one.
 */
#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config/document.h"

namespace platform::config {
namespace {

Error TooDeep(std::string_view s, size_t at) {
  size_t line = 1;
  for (size_t i = 0; i < at && i < s.size(); ++i) {
    line += s[i] == '\n' ? 1 : 0;
  }
  return NewPlainError("toml: line " + std::to_string(line) + ": nesting deeper than " + std::to_string(kMaxDepth) +
                       " levels");
}

// Index just past the string starting at s[i] (a quote), or the end of the
// line for an unterminated one (the parser reports it).
size_t SkipString(std::string_view s, size_t i) {
  // Literal strings (single quotes) have no escapes, so only basic strings skip the character
  // after a backslash. For "a\"b" starting at 0, the escaped quote is passed over and 6 is
  // returned.
  const char q = s[i];
  const bool basic = q == '"';
  const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
  if (s.substr(i, 3) == triple) {
    for (size_t j = i + 3; j < s.size(); ++j) {
      if (basic && s[j] == '\\') {
        ++j;
      } else if (s.substr(j, 3) == triple) {
        return j + 3;
      }
    }
    return s.size();
  }
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (basic && s[j] == '\\') {
      ++j;
    } else if (s[j] == q || s[j] == '\n') {
      // An unterminated one-line string stops at the newline itself, so the caller still sees that
      // newline and resets its line state.
      return s[j] == q ? j + 1 : j;
    }
  }
  return s.size();
}

// The parser nests one level per dotted key part and per table-header part
// without a limit of its own, and frees deep trees recursively. This scan
// bounds that depth from above (header parts + key parts + open brackets)
// before the text reaches the parser.
Error CheckDepth(std::string_view s) {
  // header is the depth given by the last table header, and open tracks the brackets still open.
  // parts counts the dotted parts of the key being read, and value_level is the depth of the
  // current value. base() is the level that keys or elements currently start from.
  int header = 0;
  std::vector<std::pair<char, int>> open;  // bracket and the level it opens
  bool key = true;                         // reading a key rather than a value
  bool line_start = true;
  int parts = 1;
  int value_level = 0;
  auto base = [&] { return open.empty() ? header : open.back().second; };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Inside an open bracket a newline does not end the statement, so multi-line arrays keep their
    // state.
    if (c == '\n') {
      if (open.empty()) {
        key = true;
        line_start = true;
        parts = 1;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      continue;
    }
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') {
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      i = SkipString(s, i) - 1;
      line_start = false;
      continue;
    }
    // A header counts one level per dotted part, plus one for the doubled brackets, so [[a.b]]
    // gives 3.
    if (line_start && open.empty() && c == '[') {
      int levels = 1;
      size_t j = i + 1;
      if (j < s.size() && s[j] == '[') {
        ++levels;
        ++j;
      }
      for (; j < s.size() && s[j] != ']' && s[j] != '\n'; ++j) {
        if (s[j] == '"' || s[j] == '\'') {
          j = SkipString(s, j) - 1;
        } else if (s[j] == '.' && ++levels > kMaxDepth) {
          return TooDeep(s, j);
        }
      }
      header = levels;
      i = j;
      line_start = false;
      key = false;
      continue;
    }
    line_start = false;
    if (key) {
      // Each dot adds a key part: under [x.y] (header 2), a.b.c = 1 reaches 2 + 3 = 5.
      if (c == '.' && base() + ++parts > kMaxDepth) {
        return TooDeep(s, i);
      }
      // At "=" the value sits below the key's last part. Header 1 with a.b = [[1]] gives
      // value_level 3, so the two brackets open at 4 and 5.
      if (c == '=') {
        key = false;
        value_level = base() + parts;
        parts = 1;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();
        key = false;
      }
      continue;
    }
    // An inline table switches back to reading keys, while an array stays in value mode.
    if (c == '[' || c == '{') {
      if (value_level + 1 > kMaxDepth) {
        return TooDeep(s, i);
      }
      open.emplace_back(c, value_level + 1);
      value_level = open.back().second;
      key = c == '{';
      parts = 1;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',') {
      value_level = base();
      if (!open.empty() && open.back().first == '{') {
        key = true;
        parts = 1;
      }
    }
  }
  return OkError();
}

Error Fail(const toml::node& node, const std::string& what) {
  const auto& at = node.source().begin;
  return NewPlainError("toml: line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + what);
}

Result<Value> Convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) {
    return Fail(node, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (const toml::table* t = node.as_table()) {
    Value out = Value::Object();
    for (const auto& [k, v] : *t) {
      auto item = Convert(v, depth + 1);
      if (!item.ok()) {
        return item.error();
      }
      out.members.emplace_back(std::string(k.str()), std::move(item.value()));
    }
    return out;
  }
  if (const toml::array* a = node.as_array()) {
    Value out = Value::Array();
    for (const auto& v : *a) {
      auto item = Convert(v, depth + 1);
      if (!item.ok()) {
        return item.error();
      }
      out.items.push_back(std::move(item.value()));
    }
    return out;
  }
  if (auto s = node.value_exact<std::string>()) {
    return Value::String(std::move(*s));
  }
  if (auto b = node.value_exact<bool>()) {
    return Value::Bool(*b);
  }
  if (auto i = node.value_exact<int64_t>()) {
    return Value::Number(std::to_string(*i));
  }
  // to_chars gives the shortest text that reads back as the same double, so 0.1 becomes "0.1"; 64
  // bytes hold any such text.
  if (auto f = node.value_exact<double>()) {
    if (!std::isfinite(*f)) {
      return Fail(node, "infinite or not-a-number values are not supported");
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *f);
    return Value::Number(std::string(buf, end));
  }
  // Dates and times become their TOML text.
  std::ostringstream text;
  if (auto dt = node.value_exact<toml::date_time>()) {
    text << *dt;
  } else if (auto d = node.value_exact<toml::date>()) {
    text << *d;
  } else if (auto t = node.value_exact<toml::time>()) {
    text << *t;
  } else {
    return Fail(node, "unsupported value");
  }
  return Value::String(text.str());
}

}  // namespace

Result<Value> ParseToml(std::string_view text) {
  if (Error err = CheckDepth(text); !err.ok()) {
    return err;
  }
  // toml::parse throws parse_error on bad syntax, and its source position goes into the message.
  try {
    toml::table table = toml::parse(text);
    return Convert(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return NewPlainError("toml: line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                         std::string(e.description()));
  }
}

}  // namespace platform::config
