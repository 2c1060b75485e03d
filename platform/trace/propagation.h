#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"

// W3C Trace Context and W3C Baggage: the header texts and how a context
// carries them in and out.
namespace platform::trace {

using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Reads "traceparent", "tracestate" and "baggage"; malformed values are ignored.
ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter& get);
// Writes "traceparent" (when the context has a valid span), "tracestate" and
// "baggage" (when not empty).
void Inject(const ContextPtr& ctx, const HeaderSetter& set);

// W3C "traceparent" of version 00 (and later versions read as 00); nullopt
// when malformed or when an id is all zeros. The result is marked remote.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::string FormatTraceparent(const SpanContext& sc);
// Valid "tracestate" (normalised) or nullopt.
inline constexpr size_t kMaxTraceStateMembers = 32;
std::optional<std::string> ParseTracestate(std::string_view value);
// Valid "baggage" (normalised) or nullopt; values longer than
// kMaxBaggageBytes or with more than kMaxBaggageMembers members are refused.
inline constexpr size_t kMaxBaggageBytes = 8192;
inline constexpr size_t kMaxBaggageMembers = 180;
std::optional<std::string> ParseBaggage(std::string_view value);

}  // namespace platform::trace
