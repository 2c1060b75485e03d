#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/error.h"
#include "platform/trace/span_data.h"

// Where finished spans go.
namespace platform::trace {

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Sends one batch; called from the batcher's thread only.
  virtual Error Export(const std::vector<SpanData>& batch) = 0;
};

// The exporter kinds a configuration may name.
enum class Batcher { kJaeger, kZipkin, kOtlpGrpc, kOtlpHttp, kFile };

// The kind named `name` ("jaeger", "zipkin", "otlpgrpc", "otlphttp", "file");
// nullopt for any other text.
std::optional<Batcher> ParseBatcher(std::string_view name);

// The exporter of conf.Batcher for conf.Endpoint (which must not be empty).
Result<std::unique_ptr<Exporter>> NewExporter(const TelemetryConf& conf);

}  // namespace platform::trace
