#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/trace/span_data.h"

// Jaeger's Batch structure in Thrift.
namespace platform::trace {

// The Batch alone, in the binary protocol, as the collector takes it.
std::string EncodeJaegerBinary(std::span<const SpanData> spans, const std::string& service);
// A oneway emitBatch call carrying the Batch, in the compact protocol, as the
// agent takes it in one datagram.
std::string EncodeJaegerAgentCompact(std::span<const SpanData> spans, const std::string& service, int32_t seq);

}  // namespace platform::trace
