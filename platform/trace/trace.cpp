/*
 * Creates spans against a process-wide tracer held in an atomic pointer, which SetUp can swap at
 * run time. Once a tracer exists, StartSpan derives the new span's ids from the parent context. It
 * then returns either a RecordingSpan, which collects data under its mutex and hands it to the
 * batch processor at End, or an IdSpan that only carries the context. Install retires the previous
 * tracer by shutting down its processor and parking it in a list that is never freed. Ids come
 * from a per-thread generator unless SetIdGenerator installs a replacement.
 */
#include "platform/trace/trace.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/trace/batch_processor.h"
#include "platform/trace/exporter.h"
#include "platform/trace/sampler.h"
#include "platform/trace/span_data.h"

namespace platform::trace {
namespace {

// Per-span caps: once a span holds 128 distinct attribute keys or 128 events, further ones are
// only counted in its dropped counters.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;
constexpr size_t kReservedAttributes = 8;

struct Tracer {
  Sampler sampler{1.0};
  std::unique_ptr<BatchProcessor> processor;  // null: spans are not exported
};

// Null until SetUp installs one: without a tracer no span is made and only
// the caller's trace context travels on. Tracers are never freed: spans keep
// a plain pointer to the one that made them, and SetUp runs once per process
// (a few times in tests). Replaced ones are kept here.
std::atomic<Tracer*> g_tracer{nullptr};
std::mutex g_retired_mu;
// Allocated with new and never deleted, so retired tracers stay reachable for every span that
// still points at them.
auto* g_retired = new std::vector<std::unique_ptr<Tracer>>;

std::mutex g_idgen_mu;
std::function<void(uint8_t*, size_t)> g_idgen;
// Lets RandomBytes skip the mutex while no custom generator is set.
std::atomic<bool> g_custom_idgen{false};

void RandomBytes(uint8_t* out, size_t n) {
  if (g_custom_idgen.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_idgen_mu);
    // Checked again under the lock, because SetIdGenerator(nullptr) may have cleared the function
    // after the flag was read.
    if (g_idgen) {
      g_idgen(out, n);
      return;
    }
  }
  // Fallback path: a per-thread engine seeded once, so threads draw ids without shared state. Each
  // 64-bit draw fills 8 bytes, low byte first, so n = 16 takes two draws, and a trailing partial
  // group uses only the bytes it needs.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) {
      out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }
}

template <size_t N>
void NewId(std::array<uint8_t, N>& id) {
  // Draws again until some byte is nonzero, so no id is ever all zeros, whether it comes from a
  // custom generator or the fallback.
  do {
    RandomBytes(id.data(), N);
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
}

// Every exporter's format wants UTF-8 text (protobuf refuses the whole
// message otherwise), while names and values may come from request bytes.
std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendValidUtf8(out, s);
  return out;
}

int64_t NowNs() {
  // Wall-clock nanoseconds since the Unix epoch, the time base the exporters write; this clock is
  // not monotonic.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A span that is sampled and goes to the exporter when it ends.
class RecordingSpan : public Span {
 public:
  RecordingSpan(Tracer* tracer, SpanData data) : tracer_(tracer), data_(std::move(data)) {}
  // A span dropped without End is still ended and exported.
  ~RecordingSpan() override { End(); }

  const SpanContext& Context() const override { return data_.context; }
  // Read without the lock so it is cheap to test; it turns false once End has run.
  bool Recording() const override { return !ended_.load(std::memory_order_relaxed); }

  void SetAttribute(std::string_view key, std::string_view value) override { Set(ValidText(key), ValidText(value)); }
  void SetAttribute(std::string_view key, int64_t value) override { Set(ValidText(key), value); }

  void AddEvent(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> text_attrs,
                std::initializer_list<std::pair<std::string_view, int64_t>> int_attrs) override {
    // The text is cleaned and the event built before the lock is taken, so the critical section
    // holds only the checks and the push.
    SpanEvent ev{ValidText(name), NowNs(), {}};
    for (auto& [k, v] : text_attrs) {
      ev.attributes.push_back({ValidText(k), ValidText(v)});
    }
    for (auto& [k, v] : int_attrs) {
      ev.attributes.push_back({ValidText(k), v});
    }
    std::lock_guard lock(mu_);
    if (ended_) {
      return;
    }
    if (data_.events.size() >= kMaxEvents) {
      ++data_.dropped_events;
      return;
    }
    data_.events.push_back(std::move(ev));
  }

  void SetError(std::string_view description) override {
    std::lock_guard lock(mu_);
    // An error never overrides an earlier SetOk, while a second SetError replaces the first
    // description.
    if (!ended_ && data_.status != StatusCode::kOk) {
      data_.status = StatusCode::kError;
      data_.status_description = ValidText(description);
    }
  }

  void SetOk() override {
    std::lock_guard lock(mu_);
    if (!ended_) {
      data_.status = StatusCode::kOk;
      data_.status_description.clear();
    }
  }

  void End() override {
    SpanData out;
    {
      std::lock_guard lock(mu_);
      // exchange lets End run only once; later calls, including the destructor's, return here.
      if (ended_.exchange(true)) {
        return;
      }
      data_.end_ns = NowNs();
      // The data is moved out so the processor gets it without a copy. The context is put back
      // because Context() still returns a reference into data_ after End.
      out = std::move(data_);
      data_.context = out.context;
    }
    // Called outside the lock so that queuing the span does not block setters. The processor is
    // non-null because StartSpan builds a RecordingSpan only when the tracer has one.
    tracer_->processor->OnEnd(std::move(out));
  }

 private:
  void Set(std::string key, std::variant<std::string, int64_t> value) {
    std::lock_guard lock(mu_);
    if (ended_) {
      return;
    }
    // A repeated key overwrites its value in place, keeping its position and not counting toward
    // the cap.
    for (auto& a : data_.attributes) {
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    if (data_.attributes.size() >= kMaxAttributes) {
      ++data_.dropped_attributes;
      return;
    }
    data_.attributes.push_back({std::move(key), std::move(value)});
  }

  Tracer* tracer_;
  std::mutex mu_;
  std::atomic<bool> ended_{false};
  SpanData data_;
};

// A span that only carries ids: not sampled, or nowhere to export it.
class IdSpan : public Span {
 public:
  IdSpan(SpanContext sc, bool recording) : sc_(std::move(sc)), recording_(recording) {}
  const SpanContext& Context() const override { return sc_; }
  // True for a sampled span whose tracer has no processor: it propagates as sampled even though
  // nothing is recorded.
  bool Recording() const override { return recording_; }
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void AddEvent(std::string_view, std::initializer_list<std::pair<std::string_view, std::string_view>>,
                std::initializer_list<std::pair<std::string_view, int64_t>>) override {}
  void SetError(std::string_view) override {}
  void SetOk() override {}
  void End() override {}

 private:
  SpanContext sc_;
  bool recording_;
};

}  // namespace

void SetIdGenerator(std::function<void(uint8_t*, size_t)> gen) {
  std::lock_guard lock(g_idgen_mu);
  // The flag and the function change together under the lock that RandomBytes takes when it checks
  // the function again.
  g_custom_idgen.store(gen != nullptr, std::memory_order_release);
  g_idgen = std::move(gen);
}

std::pair<ContextPtr, std::shared_ptr<Span>> StartSpan(const ContextPtr& parent, std::string_view name, SpanKind kind) {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  const SpanContext& psc = parent->Span();
  if (tracer == nullptr) {
    // Without a tracer, the parent context itself comes back, so incoming headers pass through
    // unchanged, and the span only holds the parent's ids.
    return {parent, std::make_shared<IdSpan>(psc, false)};
  }
  SpanContext sc;
  // A valid parent lends its trace id and trace state. Otherwise a new trace starts with an empty
  // trace state, so any incoming tracestate is dropped.
  if (psc.valid()) {
    sc.trace_id = psc.trace_id;
    sc.trace_state = psc.trace_state;
  } else {
    NewId(sc.trace_id);
  }
  NewId(sc.span_id);
  bool sampled = tracer->sampler.ShouldSample(psc, sc.trace_id);
  sc.flags = sampled ? 1 : 0;
  sc.remote = false;
  // The child context is built before the recording decision, so unsampled spans and tracers
  // without an exporter still pass ids downstream.
  ContextPtr child = parent->WithSpan(sc);
  if (!sampled || !tracer->processor) {
    return {std::move(child), std::make_shared<IdSpan>(std::move(sc), sampled)};
  }
  SpanData data;
  data.name = ValidText(name);
  // Room for what the request chain and the RPC client set, so that the
  // attributes take one allocation instead of one per doubling.
  data.attributes.reserve(kReservedAttributes);
  data.kind = kind;
  data.context = std::move(sc);
  if (psc.valid()) {
    data.parent_span_id = psc.span_id;
  }
  data.start_ns = NowNs();
  return {std::move(child), std::make_shared<RecordingSpan>(tracer, std::move(data))};
}

namespace {

// Puts `tracer` (null: none) in place of the current one, whose queued spans
// are exported before it retires.
void Install(std::unique_ptr<Tracer> tracer) {
  // exchange publishes the new tracer and takes the old one in one step, so a concurrent StartSpan
  // sees one tracer or the other.
  Tracer* old = g_tracer.exchange(tracer.release(), std::memory_order_acq_rel);
  if (old == nullptr) {
    return;
  }
  if (old->processor) {
    old->processor->Shutdown();
  }
  std::lock_guard lock(g_retired_mu);
  // Kept rather than freed, because RecordingSpans started on it still hold its pointer.
  g_retired->emplace_back(old);
}

}  // namespace

Error SetUp(const TelemetryConf& conf) {
  // Disabling removes any installed tracer rather than leaving the previous one active.
  if (conf.Disabled) {
    Install(nullptr);
    return OkError();
  }
  auto tracer = std::make_unique<Tracer>();
  tracer->sampler = Sampler(conf.Sampler);
  // With no endpoint the tracer has no processor: spans get ids and sampling flags, but none is
  // recorded.
  if (!conf.Endpoint.empty()) {
    auto exporter = NewExporter(conf);
    if (!exporter.ok()) {
      // A failed exporter also removes the current tracer, so a bad reconfiguration leaves tracing
      // off.
      Install(nullptr);
      return exporter.error();
    }
    tracer->processor = std::make_unique<BatchProcessor>(std::move(exporter.value()), BatchProcessor::Options{});
  }
  Install(std::move(tracer));
  return OkError();
}

void Shutdown() {
  // Stops the processor but leaves the tracer installed: Enabled() stays true and new spans still
  // get ids.
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  if (t != nullptr && t->processor) {
    t->processor->Shutdown();
  }
}

bool Enabled() {
  return g_tracer.load(std::memory_order_acquire) != nullptr;
}

void ForceFlush() {
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  if (t != nullptr && t->processor) {
    t->processor->ForceFlush();
  }
}

uint64_t DroppedSpans() {
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  return t != nullptr && t->processor ? t->processor->Dropped() : 0;
}

}  // namespace platform::trace
