#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/conf/conf.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

// Tracing: W3C Trace Context and Baggage propagation, spans and export.
// While a tracer is installed spans always get ids and propagate, recorded or
// not. Span names, attributes, events and statuses are kept as valid UTF-8,
// each invalid byte replaced by U+FFFD.
namespace platform::trace {

enum class SpanKind { kInternal, kServer, kClient };

class Span {
 public:
  virtual ~Span() = default;
  virtual const SpanContext& Context() const = 0;
  virtual bool Recording() const = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  // Event with integer and text attributes.
  virtual void AddEvent(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> text_attrs,
                        std::initializer_list<std::pair<std::string_view, int64_t>> int_attrs = {}) = 0;
  virtual void SetError(std::string_view description) = 0;
  virtual void SetOk() = 0;
  virtual void End() = 0;
};

// Starts a span as a child of the span in `parent` (or a new trace); the
// returned context carries the new span. With no tracer installed it makes
// none: `parent` comes back as it is, with a span that records nothing.
std::pair<ContextPtr, std::shared_ptr<Span>> StartSpan(const ContextPtr& parent, std::string_view name, SpanKind kind);

using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Reads "traceparent", "tracestate" and "baggage"; malformed values are ignored.
ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter& get);
// Writes "traceparent" (when the context has a valid span), "tracestate" and
// "baggage" (when not empty).
void Inject(const ContextPtr& ctx, const HeaderSetter& set);

// Installs the process-wide tracer: a parent-based sampler with ratio
// conf.Sampler, resource "service.name" = conf.Name and, when conf.Endpoint is
// set, a batching exporter of kind conf.Batcher. Errors are those of exporter
// creation. With conf.Disabled, or when the exporter cannot be created, no
// tracer is installed (one installed before is removed). Until SetUp installs
// one there is none.
Error SetUp(const TelemetryConf& conf);
// Flushes and stops the exporter.
void Shutdown();
// Whether SetUp installed a tracer.
bool Enabled();
// Exports every span ended so far; returns when the exporter has answered.
void ForceFlush();
// Spans dropped because the export queue was full.
uint64_t DroppedSpans();

// W3C "traceparent" of version 00 (and later versions read as 00); nullopt
// when malformed or when an id is all zeros. The result is marked remote.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::string FormatTraceparent(const SpanContext& sc);
// Valid "tracestate" (normalised) or nullopt.
std::optional<std::string> ParseTracestate(std::string_view value);
// Valid "baggage" (normalised) or nullopt; values longer than
// kMaxBaggageBytes or with more than kMaxBaggageMembers members are refused.
inline constexpr size_t kMaxBaggageBytes = 8192;
inline constexpr size_t kMaxBaggageMembers = 180;
std::optional<std::string> ParseBaggage(std::string_view value);

// Parent-based ratio sampler: a valid parent's sampled flag decides;
// otherwise the trace id does, so that every service sampling the same ratio
// agrees on a trace.
class Sampler {
 public:
  explicit Sampler(double ratio);
  bool ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& trace_id) const;

 private:
  bool always_ = false;
  uint64_t threshold_ = 0;
};

// Replaces the random source of trace and span ids (nullptr restores it).
void SetIdGenerator(std::function<void(uint8_t* out, size_t n)> gen);

}  // namespace platform::trace
