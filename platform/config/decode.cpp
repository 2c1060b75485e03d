/*
 * Fills a C++ record from a parsed document Value, guided by a Schema whose Keys give name, type,
 * presence rule and a member accessor. Decode first rejects schemas with clashing names and
 * documents whose top level is not an object. Decoder::Record then walks the keys: embedded keys
 * read from the same mapping, and each other key is looked up ignoring case, may be merged with a
 * top-level value of the same name, is checked against a paired key, and is handed to One. One
 * branches on absence, null and type, and scalar values also pass through Check. ParseInt and
 * ParseDuration are shared with default handling, and DecodeText and DecodeFile add parsing and
 * file reading in front of Decode.
 */
#include "platform/config/decode.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "platform/core/text.h"

namespace platform::config {
namespace {

using Kind = Value::Kind;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

Error NotSet(const std::string& path) {
  return NewPlainError("field " + Quote(path) + " is not set");
}
Error SectionNotSet(const std::string& path) {
  return NewPlainError(Quote(path) + " is not set");
}
Error Mismatch(const std::string& path) {
  return NewPlainError("type mismatch for field " + Quote(path));
}
Error Nil(const std::string& path) {
  return NewPlainError("field " + Quote(path) + " mustn't be nil");
}
// A number where a string or boolean belongs; the declared type is named twice.
Error MismatchExpect(const std::string& path, const char* type) {
  return NewPlainError("type mismatch for field " + Quote(path) + ", expect " + Quote(type) + ", actual " +
                       Quote(type));
}

// Out-of-range is tested first, so "1e999" gets the range message. The leading-character test
// rejects "+1", ".5", "inf" and "nan", and the end test rejects trailing text such as "1.5x".
Result<double> ParseFloat(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return NewPlainError("parsing " + Quote(text) + " as float64: value out of range");
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(IsDigit(text[0]) || text[0] == '-')) {
    return NewPlainError("parsing " + Quote(text) + " as float64: invalid syntax");
  }
  return v;
}

// Only "1", "0", "true" and "false", compared after LowerAscii, are accepted; "yes" is an error.
Result<bool> ParseBoolText(std::string_view text) {
  std::string t = LowerAscii(text);
  if (t == "1" || t == "true") {
    return true;
  }
  if (t == "0" || t == "false") {
    return false;
  }
  return NewPlainError("parsing " + Quote(text) + " as bool: invalid syntax");
}

// A non-section required key counts at once; a required section counts only if its own schema has
// a required key, and sections that are not required are never searched.
bool HasRequired(const Schema& schema) {
  for (const Key& k : schema.keys()) {
    if (k.rule.presence != Presence::kRequired) {
      continue;
    }
    if (k.type != Type::kSection || HasRequired(*k.section)) {
      return true;
    }
  }
  return false;
}

// Names must be unique ignoring case at each level, counting the keys of
// embedded records at the level where they sit.
Error CheckConflicts(const Schema& schema, std::set<std::string>& seen) {
  // Embedded keys share the caller's set, so their names clash with the names at the level where
  // they sit.
  for (const Key& k : schema.keys()) {
    if (k.embedded) {
      if (Error err = CheckConflicts(*k.section, seen); !err.ok()) {
        return err;
      }
      continue;
    }
    // A name already in the set, compared after lowering, such as "Port" next to "port", is an
    // error.
    if (!seen.insert(LowerAscii(k.name)).second) {
      return NewPlainError("conflict key " + k.name + ", pay attention to anonymous fields");
    }
    // A nested section gets a fresh set, so the same name may appear again one level down.
    if (k.section) {
      std::set<std::string> inner;
      if (Error err = CheckConflicts(*k.section, inner); !err.ok()) {
        return err;
      }
    }
  }
  return OkError();
}

// Declared ahead because Zero and SetEmpty call each other for nested sections.
void SetEmpty(const Key& k, void* m);

void Zero(const Schema& schema, void* obj) {
  for (const Key& k : schema.keys()) {
    SetEmpty(k, k.member(obj));
  }
}

// Resets a member to its type's empty value, not to its default text; section lists use the key's
// own clear callback.
void SetEmpty(const Key& k, void* m) {
  switch (k.type) {
    case Type::kString:
      static_cast<std::string*>(m)->clear();
      break;
    case Type::kInt:
      *static_cast<int64_t*>(m) = 0;
      break;
    case Type::kUint32:
      *static_cast<uint32_t*>(m) = 0;
      break;
    case Type::kBool:
      *static_cast<bool*>(m) = false;
      break;
    case Type::kFloat:
      *static_cast<double*>(m) = 0;
      break;
    case Type::kDuration:
      *static_cast<std::chrono::nanoseconds*>(m) = std::chrono::nanoseconds(0);
      break;
    case Type::kStringList:
      static_cast<std::vector<std::string>*>(m)->clear();
      break;
    case Type::kStringMap:
      static_cast<std::map<std::string, std::string>*>(m)->clear();
      break;
    case Type::kSection:
      Zero(*k.section, m);
      break;
    case Type::kSectionList:
      k.clear(m);
      break;
  }
}

// Keeps a reference to the document root for Inherit, so the decoder must not outlive that
// document.
class Decoder {
 public:
  explicit Decoder(const Value& root) : root_(root) {}

  // Stops at the first error; members written for earlier keys keep their new values.
  Error Record(const Schema& schema, const Value& mapping, void* obj, const std::string& path) {
    for (const Key& k : schema.keys()) {
      void* m = k.member(obj);
      if (k.embedded) {
        if (Error err = Record(*k.section, mapping, m, path); !err.ok()) {
          return err;
        }
        continue;
      }
      std::string p = Join(path, k);
      // Lookup ignores case, matching the case-insensitive conflict check.
      const Value* v = mapping.FindIgnoreCase(k.name);
      // Lives for this iteration, so a pointer into it returned by Inherit stays valid through
      // One.
      Value merged;
      if (!k.rule.inherit_from.empty()) {
        v = Inherit(v, k.rule.inherit_from, merged);
      }
      // Fails when exactly one of the two keys is present. The check uses `v` after inheritance,
      // so a value taken from the root counts as present.
      if (!k.rule.paired_with.empty() && (mapping.FindIgnoreCase(k.rule.paired_with) != nullptr) != (v != nullptr)) {
        return NewPlainError("values for " + Quote(LowerAscii(k.rule.paired_with)) + " and " +
                             Quote(LowerAscii(k.name)) + " should be both provided or both not in " + Quote(path));
      }
      if (Error err = One(k, v, m, p); !err.ok()) {
        return err;
      }
    }
    return OkError();
  }

 private:
  // Keys with a presence option are written in lower case in paths.
  static std::string Join(const std::string& parent, const Key& k) {
    // For example a non-required key "Port" under parent "rest" gives the path "rest.port".
    std::string part = k.rule.presence == Presence::kRequired ? k.name : LowerAscii(k.name);
    return parent.empty() ? part : parent + "." + part;
  }

  // The root is searched with Find, not the case-insensitive lookup. Two objects are merged with
  // the inner members taking precedence and the missing outer members appended; otherwise the
  // inner value wins whenever it exists.
  const Value* Inherit(const Value* inner, const std::string& name, Value& merged) const {
    const Value* outer = root_.Find(name);
    if (outer == nullptr) {
      return inner;
    }
    if (inner == nullptr) {
      return outer;
    }
    if (!inner->is(Kind::kObject) || !outer->is(Kind::kObject)) {
      return inner;
    }
    merged = *inner;
    for (const auto& [key, value] : outer->members) {
      if (inner->FindIgnoreCase(key) == nullptr) {
        merged.members.emplace_back(key, value);
      }
    }
    return &merged;
  }

  Error One(const Key& k, const Value* v, void* m, const std::string& path) {
    if (v == nullptr) {
      return Absent(k, m, path);
    }
    // A null value takes the empty value only for optional keys; a key with a default that is
    // given null is an error rather than falling back to its default.
    if (v->is(Kind::kNull)) {
      if (k.rule.presence == Presence::kOptional) {
        SetEmpty(k, m);
        return OkError();
      }
      return Nil(path);
    }
    // Sections, lists and maps return from here, so only scalars reach Check.
    switch (k.type) {
      case Type::kSection:
        if (!v->is(Kind::kObject)) {
          return Mismatch(path);
        }
        return Record(*k.section, *v, m, path);
      case Type::kStringList:
      case Type::kSectionList:
        return List(k, *v, m, path);
      case Type::kStringMap:
        return Map(*v, m, path);
      default:
        break;
    }
    if (Error err = Scalar(k.type, *v, m, path); !err.ok()) {
      return err;
    }
    return Check(k, m);
  }

  // A key with a default takes it, an optional key becomes empty, and a required key falls through
  // to the type-based handling below.
  Error Absent(const Key& k, void* m, const std::string& path) {
    switch (k.rule.presence) {
      case Presence::kDefault:
        return ApplyDefault(k, m);
      case Presence::kOptional:
        SetEmpty(k, m);
        return OkError();
      case Presence::kRequired:
        break;
    }
    switch (k.type) {
      case Type::kSection:
        if (HasRequired(*k.section)) {
          return SectionNotSet(path);
        }
        // A required section without required keys of its own is decoded from an empty object, so
        // its keys take their defaults and empty values.
        return Record(*k.section, Value::Object(), m, path);
      case Type::kStringList:
      case Type::kSectionList:
        return Mismatch(path);
      default:
        return NotSet(path);
    }
  }

  // Defaults are converted like document values but not checked against the
  // allowed values or the range.
  static Error ApplyDefault(const Key& k, void* m) {
    // A bool or duration default that fails to parse leaves the member unchanged and returns the
    // parse error.
    const std::string& text = k.rule.default_text;
    switch (k.type) {
      case Type::kString:
        *static_cast<std::string*>(m) = text;
        return OkError();
      case Type::kBool: {
        auto b = ParseBoolText(text);
        if (b.ok()) {
          *static_cast<bool*>(m) = b.value();
        }
        return b.error();
      }
      case Type::kDuration: {
        auto d = ParseDuration(text);
        if (d.ok()) {
          *static_cast<std::chrono::nanoseconds*>(m) = d.value();
        }
        return d.error();
      }
      case Type::kInt:
      case Type::kUint32:
      case Type::kFloat:
        // Wrapping the text as a document number reuses the int, uint32 and float parsing,
        // including the uint32 bounds; the empty path gives no field name in errors.
        return Scalar(k.type, Value::Number(text), m, "");
      default:
        // String lists, maps, sections and section lists have no default form.
        return NewPlainError("no default of this type for " + Quote(k.name));
    }
  }

  static Error Scalar(Type type, const Value& v, void* m, const std::string& path) {
    switch (type) {
      case Type::kString:
        // A number where a string or boolean belongs gets the more specific message, while other
        // kinds get the plain mismatch.
        if (v.is(Kind::kNumber)) {
          return MismatchExpect(path, "string");
        }
        if (!v.is(Kind::kString)) {
          return Mismatch(path);
        }
        *static_cast<std::string*>(m) = v.text;
        return OkError();
      case Type::kBool:
        if (v.is(Kind::kNumber)) {
          return MismatchExpect(path, "bool");
        }
        if (!v.is(Kind::kBool)) {
          return Mismatch(path);
        }
        *static_cast<bool*>(m) = v.boolean;
        return OkError();
      case Type::kInt:
      case Type::kUint32: {
        if (!v.is(Kind::kNumber)) {
          return Mismatch(path);
        }
        // The number's text goes through ParseInt, so "1.5" given for an integer key fails with a
        // syntax error.
        auto i = ParseInt(v.text);
        if (!i.ok()) {
          return i.error();
        }
        if (type == Type::kInt) {
          *static_cast<int64_t*>(m) = i.value();
          return OkError();
        }
        // For example "-1" or "4294967296" fails here with the range message.
        if (i.value() < 0 || i.value() > std::numeric_limits<uint32_t>::max()) {
          return NewPlainError("parsing \"" + std::to_string(i.value()) + "\" as uint32: value out of range");
        }
        *static_cast<uint32_t*>(m) = static_cast<uint32_t>(i.value());
        return OkError();
      }
      case Type::kFloat: {
        if (!v.is(Kind::kNumber)) {
          return Mismatch(path);
        }
        auto f = ParseFloat(v.text);
        if (f.ok()) {
          *static_cast<double*>(m) = f.value();
        }
        return f.error();
      }
      case Type::kDuration: {
        if (v.is(Kind::kNumber)) {
          // A bare number counts nanoseconds.
          auto i = ParseInt(v.text);
          if (i.ok()) {
            *static_cast<std::chrono::nanoseconds*>(m) = std::chrono::nanoseconds(i.value());
          }
          return i.error();
        }
        if (!v.is(Kind::kString)) {
          return Mismatch(path);
        }
        // A string is read with ParseDuration's unit syntax, such as "1h30m".
        auto d = ParseDuration(v.text);
        if (d.ok()) {
          *static_cast<std::chrono::nanoseconds*>(m) = d.value();
        }
        return d.error();
      }
      default:
        return Mismatch(path);
    }
  }

  // Allowed values and range, for values the document gave.
  static Error Check(const Key& k, const void* m) {
    // Options apply only to string keys and ranges only to numeric keys; other combinations pass
    // without any check.
    const Rule& r = k.rule;
    if (!r.options.empty() && k.type == Type::kString) {
      const auto& s = *static_cast<const std::string*>(m);
      bool allowed = false;
      std::string list = "[";
      for (const auto& o : r.options) {
        allowed = allowed || o == s;
        // Builds the text for the message, such as "[console file]" for the options console and
        // file.
        list += (list.size() > 1 ? " " : "") + o;
      }
      if (!allowed) {
        return NewPlainError("error: value " + Quote(s) + " is not defined in options " + Quote(list + "]"));
      }
    }
    if (r.range && (k.type == Type::kInt || k.type == Type::kUint32 || k.type == Type::kFloat)) {
      // All numeric kinds are compared as double, so an int64 beyond 2^53 is checked after
      // rounding.
      double x = k.type == Type::kInt      ? static_cast<double>(*static_cast<const int64_t*>(m))
                 : k.type == Type::kUint32 ? *static_cast<const uint32_t*>(m)
                                           : *static_cast<const double*>(m);
      double lo = static_cast<double>(r.range->low);
      double hi = static_cast<double>(r.range->high);
      // With low 0 open and high 10 closed, 0 is rejected and 10 accepted.
      bool below = r.range->low_closed ? x < lo : x <= lo;
      bool above = r.range->high_closed ? x > hi : x >= hi;
      if (below || above) {
        return NewPlainError("wrong number range setting");
      }
    }
    return OkError();
  }

  Error List(const Key& k, const Value& v, void* m, const std::string& path) {
    const Value* list = &v;
    Value parsed;
    // A string or number is parsed as JSON and must yield an array; for example the text ["a","b"]
    // gives two items.
    if (v.is(Kind::kString) || v.is(Kind::kNumber)) {
      // A list may also be written as the text of a JSON array.
      auto r = ParseJson(v.text);
      if (!r.ok()) {
        return r.error();
      }
      if (!r.value().is(Kind::kArray)) {
        return NewPlainError(std::string("json: cannot decode ") + KindName(r.value().kind) + " into a list");
      }
      parsed = std::move(r.value());
      list = &parsed;
    } else if (!v.is(Kind::kArray)) {
      return Mismatch(path);
    }
    if (k.type == Type::kStringList) {
      auto* out = static_cast<std::vector<std::string>*>(m);
      // Cleared before filling, so document items replace earlier contents; on a failing item the
      // earlier items stay.
      out->clear();
      for (size_t i = 0; i < list->items.size(); ++i) {
        std::string ip = path + "[" + std::to_string(i) + "]";
        const Value& item = list->items[i];
        if (item.is(Kind::kNull)) {
          return Nil(ip);
        }
        // Items go through the string rule, so a number item gets the "expect string" message at a
        // path such as "hosts[1]".
        if (Error err = Scalar(Type::kString, item, &out->emplace_back(), ip); !err.ok()) {
          return err;
        }
      }
      return OkError();
    }
    k.clear(m);
    for (size_t i = 0; i < list->items.size(); ++i) {
      const Value& item = list->items[i];
      if (!item.is(Kind::kObject)) {
        // The message for a non-object item carries no path.
        return NewPlainError("type mismatch");
      }
      // k.append adds an element and returns its storage, which Record then fills at the indexed
      // path.
      if (Error err = Record(*k.section, item, k.append(m), path + "[" + std::to_string(i) + "]"); !err.ok()) {
        return err;
      }
    }
    return OkError();
  }

  // Map keys are taken exactly as written.
  static Error Map(const Value& v, void* m, const std::string& path) {
    if (!v.is(Kind::kObject)) {
      return Mismatch(path);
    }
    auto* out = static_cast<std::map<std::string, std::string>*>(m);
    out->clear();
    for (const auto& [key, value] : v.members) {
      // The path uses the key exactly as written in the document.
      std::string kp = path + "." + key;
      if (value.is(Kind::kNull)) {
        return Nil(kp);
      }
      // operator[] creates the entry, and a later member with the same key overwrites the earlier
      // value.
      if (Error err = Scalar(Type::kString, value, &(*out)[key], kp); !err.ok()) {
        return err;
      }
    }
    return OkError();
  }

  const Value& root_;
};

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  // The syntax check runs before from_chars: only an optional '-' followed by at least one digit
  // passes, so "+5", "-" and "" are syntax errors.
  std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  bool syntax = !digits.empty();
  for (char c : digits) {
    syntax = syntax && IsDigit(c);
  }
  if (!syntax) {
    return NewPlainError("parsing " + Quote(text) + " as int64: invalid syntax");
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With the syntax already checked, any remaining failure is overflow, such as
  // "9223372036854775808".
  if (ec != std::errc() || end != text.data() + text.size()) {
    return NewPlainError("parsing " + Quote(text) + " as int64: value out of range");
  }
  return v;
}

// Sums number-and-unit pieces after one optional sign. For example "1h30m" gives 3600e9 + 1800e9 =
// 5400e9 ns, and "1.5s" gives 1 × 1e9 plus 5 × (1e9 / 10), which is 1.5e9 ns. A bare "0" is the
// only input accepted without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // The bound is 2^63 on the magnitude, because a negative result may reach exactly -2^63 while a
  // positive one must stay at or below 2^63 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  static const std::map<std::string_view, uint64_t> kUnits = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // µs, micro sign
      {"\xCE\xBCs", 1000},                                          // μs, Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  const auto invalid = [&] { return NewPlainError("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) {
      return invalid();
    }
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before and after each step, so neither the multiplication nor the addition can
      // wrap.
      if (whole > kLimit / 10) {
        return invalid();
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) {
        return invalid();
      }
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Fraction digits past the representable precision are skipped rather than rejected, and
        // `scale` stops growing with them, so the digits kept stay correctly scaled.
        if (overflow || frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs digits on at least one side of the point, so "." and ".s" are invalid.
    if (!pre && !post) {
      return invalid();
    }
    size_t u = 0;
    // The unit is the run of characters up to the next digit or point, looked up exactly, so "S"
    // is an unknown unit.
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) {
      ++u;
    }
    if (u == 0) {
      return NewPlainError("time: missing unit in duration " + Quote(text));
    }
    auto unit = kUnits.find(s.substr(0, u));
    if (unit == kUnits.end()) {
      return NewPlainError("time: unknown unit " + Quote(s.substr(0, u)) + " in duration " + Quote(text));
    }
    s.remove_prefix(u);
    if (whole > kLimit / unit->second) {
      return invalid();
    }
    whole *= unit->second;
    if (frac > 0) {
      // The fraction is converted through double, so the nanosecond count may be rounded down.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->second) / scale));
      if (whole > kLimit) {
        return invalid();
      }
    }
    total += whole;
    if (total > kLimit) {
      return invalid();
    }
  }
  if (neg) {
    // Negating in unsigned arithmetic and then casting lets a total of exactly 2^63 become the
    // minimum int64.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kLimit - 1) {
    return invalid();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Error Decode(const Schema& schema, const Value& doc, void* out) {
  std::set<std::string> seen;
  // The schema is checked before the document, so a name clash is reported whatever the document
  // holds.
  if (Error err = CheckConflicts(schema, seen); !err.ok()) {
    return err;
  }
  if (!doc.is(Kind::kObject)) {
    return NewPlainError("json: the top level of the document is not an object");
  }
  return Decoder(doc).Record(schema, doc, out, "");
}

Error DecodeText(std::string_view text, std::string_view path, const Schema& schema, void* out) {
  // SyntaxOf receives only the path, so the path alone selects the parser; an unsupported path
  // fails before any parsing.
  auto syntax = SyntaxOf(path);
  if (!syntax.ok()) {
    return syntax.error();
  }
  auto doc = ParseDocument(text, syntax.value());
  if (!doc.ok()) {
    return doc.error();
  }
  return Decode(schema, doc.value(), out);
}

Error DecodeFile(const std::string& path, const Schema& schema, void* out) {
  // Read errors are returned unchanged, and the same path then selects the syntax.
  auto text = ReadFile(path);
  if (!text.ok()) {
    return text.error();
  }
  return DecodeText(text.value(), path, schema, out);
}

}  // namespace platform::config
