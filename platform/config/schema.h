#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A record's configuration keys, declared once: name, type, presence rule,
// allowed values and range. The decoder (decode.h) applies the rules; the
// C++ struct only provides storage.
namespace platform::config {

enum class Type { kString, kInt, kUint32, kBool, kFloat, kDuration, kStringList, kStringMap, kSection, kSectionList };

enum class Presence {
  kRequired,  // must be present (sections: only when they hold a required key)
  kDefault,   // absent: the default text converted to the key's type
  kOptional,  // absent or null: the empty value
};

struct Range {
  int64_t low = 0;
  int64_t high = 0;
  bool low_closed = true;
  bool high_closed = true;
};

// How one key may appear. Built with Required(), Default(), Optional(),
// OptionalWith() and Inherited(), then refined with Options() and In().
struct Rule {
  Presence presence = Presence::kRequired;
  std::string default_text;
  std::vector<std::string> options;
  std::optional<Range> range;
  // Must be present exactly when this key of the same mapping is present.
  std::string paired_with;
  // When absent, taken from this key of the document's top level (exact
  // spelling); when both exist, the top-level mapping fills missing keys.
  std::string inherit_from;

  Rule Options(std::vector<std::string> allowed) const;
  Rule In(Range r) const;
};

Rule Required();
Rule Default(std::string text);
Rule Optional();
Rule OptionalWith(std::string partner);
Rule Inherited(std::string top_level_key);

class Schema;

struct Key {
  std::string name;
  Type type = Type::kString;
  Rule rule;
  bool embedded = false;  // a section whose keys sit in the parent's mapping
  std::shared_ptr<const Schema> section;
  // The member's storage inside its record.
  std::function<void*(void*)> member;
  // For lists of sections: appends a default element and returns it.
  std::function<void*(void*)> append;
  std::function<void(void*)> clear;
};

class Schema {
 public:
  const std::vector<Key>& keys() const { return keys_; }
  Key& Add(Key key) { return keys_.emplace_back(std::move(key)); }

 private:
  std::vector<Key> keys_;
};

template <class M>
constexpr Type TypeOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return Type::kString;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return Type::kInt;
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    return Type::kUint32;
  } else if constexpr (std::is_same_v<M, bool>) {
    return Type::kBool;
  } else if constexpr (std::is_same_v<M, double>) {
    return Type::kFloat;
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    return Type::kDuration;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return Type::kStringList;
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    return Type::kStringMap;
  } else {
    static_assert(sizeof(M) == 0, "unsupported configuration value type");
  }
}

// Declares the keys of record T in decoding order:
//   auto s = Record<LogConf>()
//                .Field("Mode", &LogConf::Mode, Default("console").Options({"console", "file", "volume"}))
//                .Build();
template <class T>
class Record {
 public:
  template <class M>
  Record& Field(std::string name, M T::*member, Rule rule = Required()) {
    Declare(std::move(name), TypeOf<M>(), std::move(rule), member);
    return *this;
  }

  template <class S>
  Record& Section(std::string name, S T::*member, std::shared_ptr<const Schema> section, Rule rule = Required()) {
    Declare(std::move(name), Type::kSection, std::move(rule), member).section = std::move(section);
    return *this;
  }

  template <class S>
  Record& SectionList(std::string name, std::vector<S> T::*member, std::shared_ptr<const Schema> section,
                      Rule rule = Required()) {
    Key& k = Declare(std::move(name), Type::kSectionList, std::move(rule), member);
    k.section = std::move(section);
    k.append = [](void* list) -> void* { return &static_cast<std::vector<S>*>(list)->emplace_back(); };
    k.clear = [](void* list) { static_cast<std::vector<S>*>(list)->clear(); };
    return *this;
  }

  // A record embedded without a key of its own: its keys are matched in the
  // same mapping and written without a path part of their own.
  template <class S>
  Record& Embed(std::string name, S T::*member, std::shared_ptr<const Schema> section) {
    Key& k = Declare(std::move(name), Type::kSection, Required(), member);
    k.section = std::move(section);
    k.embedded = true;
    return *this;
  }

  std::shared_ptr<const Schema> Build() { return schema_; }

 private:
  template <class M>
  Key& Declare(std::string name, Type type, Rule rule, M T::*member) {
    Key k;
    k.name = std::move(name);
    k.type = type;
    k.rule = std::move(rule);
    k.member = [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member); };
    return schema_->Add(std::move(k));
  }

  std::shared_ptr<Schema> schema_ = std::make_shared<Schema>();
};

}  // namespace platform::config
