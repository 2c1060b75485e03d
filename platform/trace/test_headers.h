/*
 * Test helpers that run Extract on a header map, starting from the background context, and collect
 * what Inject writes into a map, so tests compare header sets directly.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/trace/propagation.h"

// Trace headers as a map, for tests of what goes in and comes out.
namespace platform::trace::testing_util {

inline ContextPtr ExtractFrom(const std::map<std::string, std::string>& headers) {
  return Extract(Context::Background(), [&](std::string_view name) -> std::optional<std::string> {
    // Names match exactly, and Extract asks for them in lower case.
    auto it = headers.find(std::string(name));
    if (it == headers.end()) {
      return std::nullopt;
    }
    return it->second;
  });
}

inline std::map<std::string, std::string> InjectFrom(const ContextPtr& ctx) {
  std::map<std::string, std::string> out;
  // A name set twice keeps its last value.
  Inject(ctx, [&](std::string_view k, std::string_view v) { out[std::string(k)] = std::string(v); });
  return out;
}

inline constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

}  // namespace platform::trace::testing_util
