#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::chain {

// Inflates a gzip body (one or more members). Output beyond `max_out` bytes is
// not produced: the result then holds exactly max_out bytes, so a caller that
// allows one byte more than it accepts can tell an oversized body without
// inflating a bomb. nullopt when the data is not valid gzip.
std::optional<std::string> Gunzip(std::string_view in, size_t max_out);

}  // namespace platform::chain
