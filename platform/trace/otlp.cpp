// OTLP export over HTTP (protobuf body) and gRPC.
#include <grpcpp/grpcpp.h>

#include "platform/core/text.h"
#include "platform/trace/export.h"
#include "platform/trace/proto/otlp_trace.grpc.pb.h"

namespace platform::trace {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

// Applied to each export: the HTTP exporter passes it to HttpPost, and the gRPC exporter sets its
// deadline to now plus this.
constexpr auto kExportTimeout = std::chrono::seconds(10);

// Copies one attribute into an OTLP key-value; the variant holds either text or a 64-bit integer,
// so anything that is not a string is read as int64_t.
void SetValue(otlp::KeyValue* kv, const Attribute& a) {
  kv->set_key(a.key);
  if (auto* s = std::get_if<std::string>(&a.value)) {
    kv->mutable_value()->set_string_value(*s);
  } else {
    kv->mutable_value()->set_int_value(std::get<int64_t>(a.value));
  }
}

// Builds one request with a single resource carrying `service` as "service.name" and a single
// scope named kScopeName, then one span per batch entry in batch order; an empty batch still
// yields the resource and scope with no spans.
otlp::ExportTraceServiceRequest BuildRequest(const std::vector<SpanData>& batch, const std::string& service) {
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
    // An all-zero parent id marks a root span, so the field is left unset rather than sent as
    // zeros.
    if (s.HasParent()) {
      span->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
    }
    span->set_name(s.name);
    // A kind outside these three cases leaves the field at its proto default.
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
    // kUnset writes no status at all, and only an error carries the description as its message.
    if (s.status == StatusCode::kOk) {
      span->mutable_status()->set_code(otlp::Status::STATUS_CODE_OK);
    } else if (s.status == StatusCode::kError) {
      span->mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
      span->mutable_status()->set_message(s.status_description);
    }
  }
  return req;
}

// Posts each batch, encoded by EncodeOtlp as protobuf bytes, to the fixed URL with the configured
// headers; the result is whatever HttpPost returns.
class OtlpHttpExporter : public Exporter {
 public:
  OtlpHttpExporter(std::string url, std::map<std::string, std::string> headers, std::string service)
      : url_(std::move(url)), headers_(std::move(headers)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    return HttpPost(url_, EncodeOtlp(batch, service_), "application/x-protobuf", headers_, kExportTimeout);
  }

 private:
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::string service_;
};

// Sends each batch as an Export RPC over a channel without TLS, which is created once in the
// constructor and kept in the stub.
class OtlpGrpcExporter : public Exporter {
 public:
  OtlpGrpcExporter(const std::string& endpoint, std::map<std::string, std::string> headers, std::string service)
      : stub_(otlp::TraceService::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        headers_(std::move(headers)),
        service_(std::move(service)) {}

  // Returns an error in two cases: the RPC itself fails, or the collector answers but reports
  // rejected spans in partial_success. A partial_success with zero rejections counts as success.
  Error Export(const std::vector<SpanData>& batch) override {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kExportTimeout);
    for (const auto& [k, v] : headers_) {
      // gRPC metadata keys must be lower case, so configured header names are folded; values pass
      // unchanged.
      ctx.AddMetadata(LowerAscii(k), v);
    }
    otlp::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, BuildRequest(batch, service_), &resp);
    if (!st.ok()) {
      return NewError("traces export: rpc error: code = " + std::to_string(st.error_code()) +
                      " desc = " + st.error_message());
    }
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      return NewError("traces export: " + std::to_string(resp.partial_success().rejected_spans()) +
                      " spans rejected: " + resp.partial_success().error_message());
    }
    return OkError();
  }

 private:
  std::unique_ptr<otlp::TraceService::Stub> stub_;
  std::map<std::string, std::string> headers_;
  std::string service_;
};

}  // namespace

// The protobuf wire bytes of BuildRequest's message, as the HTTP exporter posts them.
std::string EncodeOtlp(const std::vector<SpanData>& batch, const std::string& service) {
  return BuildRequest(batch, service).SerializeAsString();
}

std::unique_ptr<Exporter> NewOtlpHttpExporter(const TelemetryConf& conf) {
  std::string path = conf.OtlpHttpPath.empty() ? "/v1/traces" : conf.OtlpHttpPath;
  if (path.front() != '/') {
    path = "/" + path;
  }
  return std::make_unique<OtlpHttpExporter>("http://" + conf.Endpoint + path, conf.OtlpHeaders, conf.Name);
}

// The endpoint goes to grpc::CreateChannel as given, with no scheme added.
std::unique_ptr<Exporter> NewOtlpGrpcExporter(const TelemetryConf& conf) {
  return std::make_unique<OtlpGrpcExporter>(conf.Endpoint, conf.OtlpHeaders, conf.Name);
}

}  // namespace platform::trace
