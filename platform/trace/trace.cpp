// Placeholder tracer: spans get ids but are never recorded or exported.
// Replaced by the real tracer.
#include "platform/trace/trace.h"

#include <random>

namespace platform::trace {
namespace {

class IdSpan : public Span {
 public:
  explicit IdSpan(SpanContext sc) : sc_(std::move(sc)) {}
  const SpanContext& Context() const override { return sc_; }
  bool Recording() const override { return false; }
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void AddEvent(std::string_view, std::initializer_list<std::pair<std::string_view, std::string_view>>,
                std::initializer_list<std::pair<std::string_view, int64_t>>) override {}
  void SetError(std::string_view) override {}
  void SetOk() override {}
  void End() override {}

 private:
  SpanContext sc_;
};

template <size_t N>
void Fill(std::array<uint8_t, N>& a) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t i = 0; i < N; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < N; ++j) a[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

}  // namespace

std::pair<ContextPtr, std::shared_ptr<Span>> StartSpan(const ContextPtr& parent, std::string_view,
                                                        SpanKind) {
  SpanContext sc = parent->Span();
  if (!sc.valid()) {
    Fill(sc.trace_id);
    sc.flags = 1;
  }
  Fill(sc.span_id);
  sc.remote = false;
  auto span = std::make_shared<IdSpan>(sc);
  return {parent->WithSpan(sc), span};
}

ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter&) { return ctx; }

void Inject(const ContextPtr& ctx, const HeaderSetter& set) {
  const SpanContext& sc = ctx->Span();
  if (!sc.valid()) return;
  char flags[3];
  snprintf(flags, sizeof flags, "%02x", sc.flags);
  set("traceparent", "00-" + sc.TraceIdHex() + "-" + sc.SpanIdHex() + "-" + flags);
}

Error SetUp(const TelemetryConf&) { return nullptr; }
void Shutdown() {}

}  // namespace platform::trace
