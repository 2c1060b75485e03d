#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string_view>

#include "platform/core/rapidjson_text.h"

// The JSON writer of the exporters whose formats are JSON.
namespace platform::trace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Texts go through the process's one escaper, under the log's rules:
// RapidJSON's own would let invalid UTF-8 from a request into the export.
inline void Str(JsonWriter& w, std::string_view s) {
  json::WriteText(w, s);
}

}  // namespace platform::trace
