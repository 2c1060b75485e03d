#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/trace/proto/otlp_trace.pb.h"
#include "platform/trace/span_data.h"

// OTLP's trace export request, shared by its HTTP and gRPC exporters.
namespace platform::trace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

inline constexpr std::chrono::seconds kOtlpExportTimeout{10};

otlp::ExportTraceServiceRequest BuildOtlpRequest(const std::vector<SpanData>& batch, const std::string& service);
// The request in the protobuf wire format, as OTLP over HTTP posts it.
std::string EncodeOtlp(const std::vector<SpanData>& batch, const std::string& service);

}  // namespace platform::trace
