/*
 * Turns a batch of finished spans into OTLP's trace export request, either as the protobuf message
 * for the gRPC exporter or as its serialised bytes for the HTTP one. BuildOtlpRequest does the
 * mapping field by field, using SetValue for span and event attributes, and EncodeOtlp only
 * serialises its result.
 */
#include "platform/trace/otlp_encode.h"

namespace platform::trace {
namespace {

// Text attributes become string values; every other attribute is read as int64_t, the variant's
// only other alternative.
void SetValue(otlp::KeyValue* kv, const Attribute& a) {
  kv->set_key(a.key);
  if (auto* s = std::get_if<std::string>(&a.value)) {
    kv->mutable_value()->set_string_value(*s);
  } else {
    kv->mutable_value()->set_int_value(std::get<int64_t>(a.value));
  }
}

}  // namespace

// Every span goes under a single resource, tagged with `service` as "service.name", and a single
// scope named kScopeName, keeping batch order.
otlp::ExportTraceServiceRequest BuildOtlpRequest(const std::vector<SpanData>& batch, const std::string& service) {
  otlp::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* attr = rs->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value(service);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(kScopeName));
  for (const auto& s : batch) {
    auto* span = ss->add_spans();
    span->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
    span->set_span_id(s.context.span_id.data(), s.context.span_id.size());
    span->set_trace_state(s.context.trace_state);
    // Root spans have an all-zero parent id and so send no parent field.
    if (s.HasParent()) {
      span->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
    }
    span->set_name(s.name);
    switch (s.kind) {
      case SpanKind::kServer:
        span->set_kind(otlp::Span::SPAN_KIND_SERVER);
        break;
      case SpanKind::kClient:
        span->set_kind(otlp::Span::SPAN_KIND_CLIENT);
        break;
      case SpanKind::kInternal:
        span->set_kind(otlp::Span::SPAN_KIND_INTERNAL);
        break;
    }
    span->set_start_time_unix_nano(static_cast<uint64_t>(s.start_ns));
    span->set_end_time_unix_nano(static_cast<uint64_t>(s.end_ns));
    for (const auto& a : s.attributes) {
      SetValue(span->add_attributes(), a);
    }
    span->set_dropped_attributes_count(s.dropped_attributes);
    for (const auto& e : s.events) {
      auto* ev = span->add_events();
      ev->set_time_unix_nano(static_cast<uint64_t>(e.time_ns));
      ev->set_name(e.name);
      for (const auto& a : e.attributes) {
        SetValue(ev->add_attributes(), a);
      }
    }
    span->set_dropped_events_count(s.dropped_events);
    // An unset status leaves the status absent, and the description travels only with an error.
    if (s.status == StatusCode::kOk) {
      span->mutable_status()->set_code(otlp::Status::STATUS_CODE_OK);
    } else if (s.status == StatusCode::kError) {
      span->mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
      span->mutable_status()->set_message(s.status_description);
    }
  }
  return req;
}

std::string EncodeOtlp(const std::vector<SpanData>& batch, const std::string& service) {
  return BuildOtlpRequest(batch, service).SerializeAsString();
}

}  // namespace platform::trace
