#pragma once

#include <memory>
#include <string>

#include "platform/trace/exporter.h"

namespace platform::trace {

// POSTs each batch in Thrift's binary protocol to the Jaeger collector at `url`.
std::unique_ptr<Exporter> NewJaegerCollectorExporter(std::string url, std::string service);

}  // namespace platform::trace
