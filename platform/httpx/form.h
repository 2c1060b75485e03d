#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/exchange.h"

// Query strings, form-encoded bodies and multipart bodies. The request
// records of this service take no values from them, but a request whose form
// cannot be parsed is still refused, so the parsers validate fully.
namespace platform::httpx {

using Values = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxMultipartMemory = size_t{32} << 20;
inline constexpr size_t kMaxFormBody = size_t{10} << 20;

struct MediaType {
  std::string type;  // lower case, without parameters
  Values params;     // names in lower case, values unquoted
};

// Lenient: a value that is not "type/subtype" yields nullopt.
std::optional<MediaType> ParseMediaType(std::string_view value);

// Parses "a=1&b=2" ('+' is a space, %XX escapes). `out` may be null to only
// validate. Fails on bad escapes and on ';' separators.
Error ParseQuery(std::string_view query, Values* out);

// Validates a multipart/form-data body. Field values held in memory (parts
// without a file name) may total at most `max_memory` bytes.
Error ParseMultipart(std::string_view body, std::string_view boundary, size_t max_memory);

// Parses everything the form of a request covers: a form-encoded body (POST,
// PUT and PATCH), the URL query, then a multipart body. `read_body` tells
// whether a body parser consumed the body.
Error ParseForm(const http::Request& req, bool* read_body);

}  // namespace platform::httpx
