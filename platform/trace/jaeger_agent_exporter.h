#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/trace/exporter.h"

namespace platform::trace {

// The scheme of an endpoint that names a Jaeger agent.
inline constexpr std::string_view kJaegerAgentScheme = "udp://";

// Sends each batch to the Jaeger agent at `endpoint` ("udp://host:port") in
// datagrams of at most kMaxJaegerDatagram bytes, halving a batch until each
// part fits.
inline constexpr size_t kMaxJaegerDatagram = 65000;
Result<std::unique_ptr<Exporter>> NewJaegerAgentExporter(std::string_view endpoint, std::string service);

}  // namespace platform::trace
