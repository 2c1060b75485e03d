#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/trace/exporter.h"

namespace platform::trace {

// POSTs each batch as Zipkin's JSON v2 span list to the collector at `url`.
std::unique_ptr<Exporter> NewZipkinExporter(std::string url, std::string service);

std::string EncodeZipkin(const std::vector<SpanData>& batch, const std::string& service);

}  // namespace platform::trace
