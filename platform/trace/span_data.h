#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/trace/trace.h"

// A finished span as the exporters receive it, and the id and name forms
// their formats share.
namespace platform::trace {

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};

struct SpanEvent {
  std::string name;
  int64_t time_ns = 0;
  std::vector<Attribute> attributes;
};

enum class StatusCode { kUnset, kOk, kError };

struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // all zeros: a root span
  int64_t start_ns = 0;                     // Unix time
  int64_t end_ns = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;

  bool HasParent() const;
};

inline constexpr std::string_view kScopeName = "platform/trace";

// The trace id's upper and lower 8 bytes and the span id as big-endian
// signed integers, as Thrift's i64 carries them.
int64_t IdHigh(const std::array<uint8_t, 16>& trace_id);
int64_t IdLow(const std::array<uint8_t, 16>& trace_id);
int64_t IdValue(const std::array<uint8_t, 8>& span_id);
const char* KindName(SpanKind kind);  // "internal", "server", "client"
// The value as text: a text as it is, an integer in decimal.
std::string AttrText(const Attribute& a);

}  // namespace platform::trace
