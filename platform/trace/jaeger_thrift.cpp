/*
 * Encodes spans into Jaeger's Batch structure through the ThriftWriter interface, so one traversal
 * serves both the binary and the compact protocol. WriteBatch writes the Process and then the span
 * list, WriteSpan writes each span's ids, times, tags and logs, and each Tag overload writes one
 * Tag struct. The two public functions pick the writer; for the agent, the Batch is also wrapped
 * in a oneway emitBatch call.
 */
#include "platform/trace/jaeger_thrift.h"

#include "platform/trace/thrift.h"

namespace platform::trace {
namespace {

// Tag { 1: key, 2: vType, 3: vStr, 4: vDouble, 5: vBool, 6: vLong }
void Tag(ThriftWriter& w, std::string_view key, std::string_view str) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  w.I32(0);
  w.Field(TType::kString, 3);
  w.String(str);
  w.StructEnd();
}

void Tag(ThriftWriter& w, std::string_view key, int64_t v) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  w.I32(3);
  w.Field(TType::kI64, 6);
  w.I64(v);
  w.StructEnd();
}

void Tag(ThriftWriter& w, std::string_view key, bool v) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  w.I32(2);
  w.BoolField(5, v);
  w.StructEnd();
}

void AttrTag(ThriftWriter& w, const Attribute& a) {
  // A string value becomes a string tag; any other value is read as an int64_t.
  if (auto* s = std::get_if<std::string>(&a.value)) {
    Tag(w, a.key, std::string_view(*s));
  } else {
    Tag(w, a.key, std::get<int64_t>(a.value));
  }
}

void WriteSpan(ThriftWriter& w, const SpanData& s) {
  w.StructBegin();
  w.Field(TType::kI64, 1);
  w.I64(IdLow(s.context.trace_id));
  w.Field(TType::kI64, 2);
  w.I64(IdHigh(s.context.trace_id));
  w.Field(TType::kI64, 3);
  w.I64(IdValue(s.context.span_id));
  w.Field(TType::kI64, 4);
  w.I64(IdValue(s.parent_span_id));
  w.Field(TType::kString, 5);
  w.String(s.name);
  w.Field(TType::kI32, 7);
  w.I32(s.context.flags);
  w.Field(TType::kI64, 8);
  // Converts to microseconds by truncating division, so 1999 ns becomes 1.
  w.I64(s.start_ns / 1000);
  w.Field(TType::kI64, 9);
  w.I64((s.end_ns - s.start_ns) / 1000);

  // The list size is written before its elements, so extra must count exactly the tags written
  // after the attributes: 1 for Unset, 2 for Ok and 4 for Error.
  int extra = 1 + (s.status != StatusCode::kUnset ? 1 : 0) + (s.status == StatusCode::kError ? 2 : 0);
  w.Field(TType::kList, 10);
  w.ListBegin(TType::kStruct, static_cast<int32_t>(s.attributes.size()) + extra);
  for (const auto& a : s.attributes) {
    AttrTag(w, a);
  }
  Tag(w, "span.kind", std::string_view(KindName(s.kind)));
  if (s.status != StatusCode::kUnset) {
    Tag(w, "otel.status_code", std::string_view(s.status == StatusCode::kOk ? "OK" : "ERROR"));
  }
  if (s.status == StatusCode::kError) {
    Tag(w, "otel.status_description", std::string_view(s.status_description));
    Tag(w, "error", true);
  }
  // Field 11 is left out when the span has no events.
  if (!s.events.empty()) {
    // Log { 1: timestamp, 2: fields }
    w.Field(TType::kList, 11);
    w.ListBegin(TType::kStruct, static_cast<int32_t>(s.events.size()));
    for (const auto& e : s.events) {
      w.StructBegin();
      w.Field(TType::kI64, 1);
      w.I64(e.time_ns / 1000);
      w.Field(TType::kList, 2);
      // The +1 counts the "event" tag that carries the event's name ahead of its attributes.
      w.ListBegin(TType::kStruct, static_cast<int32_t>(e.attributes.size()) + 1);
      Tag(w, "event", std::string_view(e.name));
      for (const auto& a : e.attributes) {
        AttrTag(w, a);
      }
      w.StructEnd();
    }
  }
  w.StructEnd();
}

// Batch { 1: Process { 1: serviceName, 2: tags }, 2: spans }
void WriteBatch(ThriftWriter& w, std::span<const SpanData> spans, const std::string& service) {
  w.StructBegin();
  w.Field(TType::kStruct, 1);
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(service);
  w.StructEnd();
  w.Field(TType::kList, 2);
  // The list header carries the span count up front, so every span of the view must be written
  // after it.
  w.ListBegin(TType::kStruct, static_cast<int32_t>(spans.size()));
  for (const auto& s : spans) {
    WriteSpan(w, s);
  }
  w.StructEnd();
}

}  // namespace

std::string EncodeJaegerBinary(std::span<const SpanData> spans, const std::string& service) {
  BinaryWriter w;
  WriteBatch(w, spans, service);
  return std::move(w.out);
}

std::string EncodeJaegerAgentCompact(std::span<const SpanData> spans, const std::string& service, int32_t seq) {
  CompactWriter w;
  // The message header is followed by the argument struct, whose field 1 carries the Batch and
  // whose final StructEnd closes it.
  w.MessageBegin("emitBatch", 4 /* oneway */, seq);
  w.StructBegin();
  w.Field(TType::kStruct, 1);
  WriteBatch(w, spans, service);
  w.StructEnd();
  return std::move(w.out);
}

}  // namespace platform::trace
