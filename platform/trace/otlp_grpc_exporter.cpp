/*
 * Exports span batches to an OTLP trace collector as unary gRPC calls. The exporter opens one
 * plaintext channel at construction and reuses its stub for each Export. Each call builds the
 * request with BuildOtlpRequest, attaches the headers as metadata and gives up after
 * kOtlpExportTimeout.
 */
#include "platform/trace/otlp_grpc_exporter.h"

#include <grpcpp/grpcpp.h>

#include "platform/core/text.h"
#include "platform/trace/otlp_encode.h"
#include "platform/trace/proto/otlp_trace.grpc.pb.h"

namespace platform::trace {
namespace {

class OtlpGrpcExporter : public Exporter {
 public:
  OtlpGrpcExporter(const std::string& endpoint, std::map<std::string, std::string> headers, std::string service)
      : stub_(otlp::TraceService::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        headers_(std::move(headers)),
        service_(std::move(service)) {}

  Error Export(const std::vector<SpanData>& batch) override {
    grpc::ClientContext ctx;
    // The deadline is set anew per call, so a slow collector can hold an Export for at most
    // kOtlpExportTimeout.
    ctx.set_deadline(std::chrono::system_clock::now() + kOtlpExportTimeout);
    for (const auto& [k, v] : headers_) {
      ctx.AddMetadata(LowerAscii(k), v);
    }
    otlp::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, BuildOtlpRequest(batch, service_), &resp);
    if (!st.ok()) {
      return NewError("traces export: rpc error: code = " + std::to_string(st.error_code()) +
                      " desc = " + st.error_message());
    }
    // The RPC can succeed while the collector drops spans; a positive rejected count is reported
    // as an error with its message.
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

std::unique_ptr<Exporter> NewOtlpGrpcExporter(const std::string& hostport, std::map<std::string, std::string> headers,
                                              std::string service) {
  return std::make_unique<OtlpGrpcExporter>(hostport, std::move(headers), std::move(service));
}

}  // namespace platform::trace
