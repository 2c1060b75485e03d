#pragma once

#include <rapidjson/rapidjson.h>

#include <string>
#include <string_view>

#include "platform/core/json_escape.h"

namespace platform::json {

// Writes `s` as a string (a value, or a key where the writer expects one)
// through a RapidJSON writer, escaped by `rules` instead of the writer's own
// rules, which let invalid UTF-8 through as it is.
template <class Writer>
bool WriteText(Writer& w, std::string_view s, Escaping rules = Escaping::kLog) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  AppendQuoted(quoted, s, rules);
  return w.RawValue(quoted.data(), quoted.size(), rapidjson::kStringType);
}

}  // namespace platform::json
