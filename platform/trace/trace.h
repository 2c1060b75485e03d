#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/service/conf.h"

// Tracing: W3C Trace Context and Baggage propagation, spans and export.
// Spans always get ids and propagate, recorded or not.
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
// returned context carries the new span.
std::pair<ContextPtr, std::shared_ptr<Span>> StartSpan(const ContextPtr& parent, std::string_view name,
                                                        SpanKind kind);

using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Reads "traceparent", "tracestate" and "baggage"; malformed values are ignored.
ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter& get);
// Writes "traceparent" (when the context has a valid span), "tracestate" and
// "baggage" (when not empty).
void Inject(const ContextPtr& ctx, const HeaderSetter& set);

// Installs the process-wide tracer (start-up step 4.5). Errors are those of
// exporter creation; tracing then stays off.
Error SetUp(const TelemetryConf& conf);
// Flushes and stops the exporter.
void Shutdown();

}  // namespace platform::trace
