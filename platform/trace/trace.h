#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/conf/conf.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

// Tracing: the process-wide tracer and its spans. Propagation lives in
// propagation.h, export in exporter.h and batch_processor.h.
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

// Replaces the random source of trace and span ids (nullptr restores it).
void SetIdGenerator(std::function<void(uint8_t* out, size_t n)> gen);

}  // namespace platform::trace
