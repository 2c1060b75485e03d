/*
 * Parses YAML with yaml-cpp and converts the node tree to a Value tree, resolving plain scalars
 * itself in the YAML 1.1 manner. Words such as yes, on and off become booleans, null words become
 * empty strings, binary, octal and hex integers become decimal text, and floats become normalized
 * number text. One Converter handles the whole document, so its node count bounds the total size,
 * including subtrees reached again through aliases, while kMaxDepth bounds nesting. Merge keys are
 * applied after a mapping's own keys.
 */
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/config/document.h"

namespace platform::config {
namespace {

// yaml-cpp gives an explicit !!str scalar this tag, and such scalars stay text.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

bool IsDigit(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Digits of `base` with "_" separators, at least one digit.
bool AllDigits(std::string_view s, int base) {
  // Underscores alone, or empty input, are not a number: "__" gives false.
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    if (!IsDigit(c, base)) {
      return false;
    }
    any = true;
  }
  return any;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') {
      out.push_back(c);
    }
  }
  return out;
}

// A YAML 1.1 integer in binary, octal, decimal or hexadecimal notation,
// returned as decimal text. Empty when `s` is not one (or does not fit).
std::string ResolveInt(std::string_view s) {
  std::string sign;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') {
      sign = "-";
    }
    s.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = s;
  // 0x1F is base 16 (31) and 0b101 is base 2 (5). A leading 0 followed by more digits is octal, so
  // 017 is 15, while a lone 0 stays decimal. A sign may precede any of them, so -0x10 gives -16.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : 2;
    digits = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    digits = s.substr(1);
  } else if (s.size() > 1 && s[0] == '_') {
    return {};
  }
  if (!AllDigits(digits, base)) {
    return {};
  }
  std::string clean = WithoutUnderscores(digits);
  // Decimal text is returned without a size check, only with underscores removed: +1_000 becomes
  // 1000.
  if (base == 10) {
    return sign + clean;
  }
  // Values above the uint64_t range make from_chars fail, so such text is not an integer and goes
  // on to float and string resolution. 08 likewise fails as octal and ends up a string.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, base);
  if (ec != std::errc() || end != clean.data() + clean.size()) {
    return {};
  }
  return sign + std::to_string(value);
}

// A float: digits with one "." and an optional exponent, or digits with an
// exponent. Returned as number text without "+" or "_". Empty when not one.
std::string ResolveFloat(std::string_view s) {
  // For example, 1_000.5e+3 gives 1000.5e+3, .5 gives 0.5, 1. gives 1.0 and +2e3 gives 2e3.
  std::string out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    if (s[i] == '-') {
      out.push_back('-');
    }
    ++i;
  }
  bool digits = false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      out.push_back(c);
    } else if (c == '_' && digits) {
      continue;
    } else if (c == '.' && !dot) {
      dot = true;
      if (!digits) {
        out.push_back('0');
      }
      out.push_back(c);
    } else {
      break;
    }
  }
  if (!digits) {
    return {};
  }
  if (!out.empty() && out.back() == '.') {
    out.push_back('0');
  }
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    out.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
      out.push_back(s[i]);
      ++i;
    }
    size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      out.push_back(s[i]);
    }
    exponent = i > start;
    if (!exponent) {
      return {};
    }
  }
  // Leftover characters, or digits with neither a dot nor an exponent, are not a float.
  if (i != s.size() || (!dot && !exponent)) {
    return {};
  }
  return out;
}

class Converter {
 public:
  // count_ grows on every call, so a subtree reached through several aliases counts once per use.
  // This bounds documents that are small as text but expand hugely.
  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (++count_ > kMaxValues) {
      return Fail(node, "the document expands to more than " + std::to_string(kMaxValues) + " values");
    }
    if (depth > kMaxDepth) {
      return Fail(node, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // A key with nothing after its colon: the empty string (only an empty
        // document stays null, and is refused for not being an object).
        return depth == 0 ? Value() : Value::String("");
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        Value out = Value::Array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v.ok()) {
            return v.error();
          }
          out.items.push_back(std::move(v.value()));
        }
        return out;
      }
      case YAML::NodeType::Map:
        return Mapping(node, depth);
    }
    return Fail(node, "unknown node");
  }

 private:
  Error Fail(const YAML::Node& node, const std::string& what) {
    YAML::Mark mark = node.Mark();
    return NewPlainError("yaml: line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                         ": " + what);
  }

  Result<Value> Scalar(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    const std::string& tag = node.Tag();
    // Quoted and block scalars carry the non-specific tag "!": always text.
    if (tag == "!" || tag == kStrTag) {
      return Value::String(s);
    }
    // Words are matched exactly as listed, so y and on are true, but TRue falls through to text.
    if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
      return Value::Bool(true);
    }
    if (IsOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
      return Value::Bool(false);
    }
    if (IsOneOf(s, {"~", "null", "Null", "NULL"})) {
      // Null words give the empty string, the same as a key with nothing after its colon.
      return Value::String("");
    }
    if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                    ".NAN"})) {
      return Fail(node, "infinite or not-a-number values are not supported");
    }
    if (std::string i = ResolveInt(s); !i.empty()) {
      return Value::Number(std::move(i));
    }
    if (std::string f = ResolveFloat(s); !f.empty()) {
      return Value::Number(std::move(f));
    }
    return Value::String(s);
  }

  // Entries are copied first so that `merges` can point into a vector that no longer changes;
  // merges are applied only after all of the mapping's own keys.
  Result<Value> Mapping(const YAML::Node& node, int depth) {
    // Checked here as well because merge sources reach Mapping without passing through Convert.
    if (depth > kMaxDepth) {
      return Fail(node, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Value out = Value::Object();
    std::vector<const YAML::Node*> merges;
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    for (const auto& kv : node) {
      entries.emplace_back(kv.first, kv.second);
    }
    for (const auto& [k, v] : entries) {
      // A null key is kept under the empty name.
      if (k.Type() == YAML::NodeType::Null) {
        auto value = Convert(v, depth + 1);
        if (!value.ok()) {
          return value.error();
        }
        out.members.emplace_back("", std::move(value.value()));
        continue;
      }
      if (k.Type() != YAML::NodeType::Scalar) {
        return Fail(k, "a mapping key must be a scalar");
      }
      // Only a plain "<<" (tag "?") is a merge key; a quoted "<<" carries the tag "!" and is an
      // ordinary key.
      if (k.Scalar() == "<<" && k.Tag() == "?") {
        merges.push_back(&v);
        continue;
      }
      auto value = Convert(v, depth + 1);
      if (!value.ok()) {
        return value.error();
      }
      out.members.emplace_back(k.Scalar(), std::move(value.value()));
    }
    // Merge keys ("<<: *base") add the keys the mapping does not set itself.
    for (const YAML::Node* m : merges) {
      std::vector<YAML::Node> sources;
      if (m->IsMap()) {
        sources.push_back(*m);
      } else if (m->IsSequence()) {
        for (const auto& s : *m) {
          sources.push_back(s);
        }
      }
      for (const auto& src : sources) {
        if (!src.IsMap()) {
          return Fail(*m, "a merge key needs a mapping or a list of mappings");
        }
        auto merged = Mapping(src, depth + 1);
        if (!merged.ok()) {
          return merged.error();
        }
        for (auto& [key, value] : merged.value().members) {
          // Keys the mapping sets itself win, and among merge sources the earlier one wins: with
          // <<: [*a, *b] and x in both, x comes from a.
          if (out.Find(key) == nullptr) {
            out.members.emplace_back(key, std::move(value));
          }
        }
      }
    }
    return out;
  }

  // Shared by all nodes of one document, since ParseYaml makes one Converter per parse.
  size_t count_ = 0;
};

}  // namespace

Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return NewPlainError("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                         std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  try {
    // Exceptions thrown during conversion are reported with their message only, without a
    // position.
    return Converter().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return NewPlainError("yaml: " + e.msg);
  }
}

}  // namespace platform::config
