#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/trace/exporter.h"

namespace platform::trace {

// POSTs each batch as OTLP protobuf to http://`hostport``path` ("/v1/traces"
// when `path` is empty; a missing leading slash is added), with `headers`.
std::unique_ptr<Exporter> NewOtlpHttpExporter(const std::string& hostport, std::string_view path,
                                              std::map<std::string, std::string> headers, std::string service);

}  // namespace platform::trace
