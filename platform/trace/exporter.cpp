/*
 * Maps a batcher name from TelemetryConf to the exporter that sends spans in that format.
 * ParseBatcher accepts exactly five lowercase names. NewExporter dispatches on the result, passing
 * the endpoint and service name along, plus OTLP headers and path where used; a Jaeger endpoint
 * chooses between agent and collector exporters by its scheme.
 */
#include "platform/trace/exporter.h"

#include "platform/trace/file_exporter.h"
#include "platform/trace/jaeger_agent_exporter.h"
#include "platform/trace/jaeger_collector_exporter.h"
#include "platform/trace/otlp_grpc_exporter.h"
#include "platform/trace/otlp_http_exporter.h"
#include "platform/trace/zipkin_exporter.h"

namespace platform::trace {

std::optional<Batcher> ParseBatcher(std::string_view name) {
  static constexpr std::pair<std::string_view, Batcher> kNames[] = {
      {"jaeger", Batcher::kJaeger},     {"zipkin", Batcher::kZipkin}, {"otlpgrpc", Batcher::kOtlpGrpc},
      {"otlphttp", Batcher::kOtlpHttp}, {"file", Batcher::kFile},
  };
  // Linear scan of five entries; the comparison is exact and case-sensitive.
  for (const auto& [text, kind] : kNames) {
    if (name == text) {
      return kind;
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Exporter>> NewExporter(const TelemetryConf& conf) {
  std::optional<Batcher> kind = ParseBatcher(conf.Batcher);
  if (!kind) {
    return NewError("unknown exporter: " + conf.Batcher);
  }
  switch (*kind) {
    case Batcher::kFile:
      return NewFileExporter(conf.Endpoint, conf.Name);
    case Batcher::kZipkin:
      return NewZipkinExporter(conf.Endpoint, conf.Name);
    case Batcher::kJaeger:
      // A Jaeger endpoint names the agent by its scheme, anything else is a
      // collector URL.
      if (std::string_view(conf.Endpoint).starts_with(kJaegerAgentScheme)) {
        return NewJaegerAgentExporter(conf.Endpoint, conf.Name);
      }
      return NewJaegerCollectorExporter(conf.Endpoint, conf.Name);
    case Batcher::kOtlpHttp:
      return NewOtlpHttpExporter(conf.Endpoint, conf.OtlpHttpPath, conf.OtlpHeaders, conf.Name);
    case Batcher::kOtlpGrpc:
      return NewOtlpGrpcExporter(conf.Endpoint, conf.OtlpHeaders, conf.Name);
  }
  // Reached only if kind holds a value the switch does not list; it keeps every path returning.
  return NewError("unknown exporter: " + conf.Batcher);
}

}  // namespace platform::trace
