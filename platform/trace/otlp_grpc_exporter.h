#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/trace/exporter.h"

namespace platform::trace {

// Exports each batch over gRPC without TLS to the trace service at
// `hostport`, sending `headers` as metadata (names in lower case).
std::unique_ptr<Exporter> NewOtlpGrpcExporter(const std::string& hostport, std::map<std::string, std::string> headers,
                                              std::string service);

}  // namespace platform::trace
