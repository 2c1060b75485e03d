#include "platform/trace/trace.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/trace/export.h"

namespace platform::trace {
namespace {

constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;
constexpr size_t kMaxTraceStateMembers = 32;

struct Tracer {
  Sampler sampler{1.0};
  std::string service;
  std::unique_ptr<BatchProcessor> processor;  // null: spans are not exported
};

// Null until SetUp installs one: without a tracer no span is made and only
// the caller's trace context travels on. Tracers are never freed: spans keep
// a plain pointer to the one that made them, and SetUp runs once per process
// (a few times in tests). Replaced ones are kept here.
std::atomic<Tracer*> g_tracer{nullptr};
std::mutex g_retired_mu;
auto* g_retired = new std::vector<std::unique_ptr<Tracer>>;

std::mutex g_idgen_mu;
std::function<void(uint8_t*, size_t)> g_idgen;
std::atomic<bool> g_custom_idgen{false};

void RandomBytes(uint8_t* out, size_t n) {
  if (g_custom_idgen.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_idgen_mu);
    if (g_idgen) {
      g_idgen(out, n);
      return;
    }
  }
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
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // upper case is not allowed either
}

template <size_t N>
bool ParseHexId(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) {
    return false;
  }
  bool nonzero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    nonzero |= out[i] != 0;
  }
  return nonzero;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

template <class Fn>
void SplitList(std::string_view s, char sep, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    fn(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return;
    }
    start = end + 1;
  }
}

bool IsLcAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

bool ValidStateKey(std::string_view key) {
  size_t at = key.find('@');
  auto part_ok = [](std::string_view p, size_t max, bool digit_first) {
    if (p.empty() || p.size() > max) {
      return false;
    }
    if (!IsLcAlpha(p[0]) && !(digit_first && IsDigit(p[0]))) {
      return false;
    }
    return std::all_of(p.begin() + 1, p.end(), IsKeyChar);
  };
  if (at == std::string_view::npos) {
    return part_ok(key, 256, false);
  }
  return part_ok(key.substr(0, at), 241, true) && part_ok(key.substr(at + 1), 14, false);
}

bool ValidStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') {
    return false;
  }
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsBaggageOctet(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool ValidBaggageKey(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), IsTokenChar);
}
bool ValidBaggageValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), IsBaggageOctet);
}

// A span that is sampled and goes to the exporter when it ends.
class RecordingSpan : public Span {
 public:
  RecordingSpan(Tracer* tracer, SpanData data) : tracer_(tracer), data_(std::move(data)) {}
  ~RecordingSpan() override { End(); }

  const SpanContext& Context() const override { return data_.context; }
  bool Recording() const override { return !ended_.load(std::memory_order_relaxed); }

  void SetAttribute(std::string_view key, std::string_view value) override { Set(ValidText(key), ValidText(value)); }
  void SetAttribute(std::string_view key, int64_t value) override { Set(ValidText(key), value); }

  void AddEvent(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> text_attrs,
                std::initializer_list<std::pair<std::string_view, int64_t>> int_attrs) override {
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
      if (ended_.exchange(true)) {
        return;
      }
      data_.end_ns = NowNs();
      out = std::move(data_);
      data_.context = out.context;
    }
    tracer_->processor->OnEnd(std::move(out));
  }

 private:
  void Set(std::string key, std::variant<std::string, int64_t> value) {
    std::lock_guard lock(mu_);
    if (ended_) {
      return;
    }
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

Sampler::Sampler(double ratio) {
  if (!(ratio < 1)) {
    always_ = true;
  } else if (ratio > 0) {
    threshold_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
  }
}

bool Sampler::ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& trace_id) const {
  if (parent.valid()) {
    return parent.sampled();
  }
  if (always_) {
    return true;
  }
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) {
    low = low << 8 | trace_id[i];
  }
  return (low >> 1) < threshold_;
}

void SetIdGenerator(std::function<void(uint8_t*, size_t)> gen) {
  std::lock_guard lock(g_idgen_mu);
  g_custom_idgen.store(gen != nullptr, std::memory_order_release);
  g_idgen = std::move(gen);
}

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  v = TrimOws(v);
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') {
    return std::nullopt;
  }
  int vh = HexDigit(v[0]), vl = HexDigit(v[1]);
  if (vh < 0 || vl < 0 || (vh == 15 && vl == 15)) {
    return std::nullopt;
  }
  bool v00 = vh == 0 && vl == 0;
  if ((v00 && v.size() != 55) || (!v00 && v.size() > 55 && v[55] != '-')) {
    return std::nullopt;
  }
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!ParseHexId(v.substr(3, 32), sc.trace_id) || !ParseHexId(v.substr(36, 16), sc.span_id)) {
    return std::nullopt;
  }
  int fh = HexDigit(v[53]), fl = HexDigit(v[54]);
  if (fh < 0 || fl < 0) {
    return std::nullopt;
  }
  flags[0] = static_cast<uint8_t>(fh << 4 | fl);
  sc.flags = flags[0] & 1;  // other flags are unknown in version 00
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // "00-" trace id "-" span id "-" flags: 55 characters, written in place.
  std::string out(55, '-');
  char* p = out.data();
  *p++ = '0';
  *p++ = '0';
  auto hex = [&p](const uint8_t* bytes, size_t n) {
    ++p;  // the '-' before
    for (size_t i = 0; i < n; ++i) {
      *p++ = kDigits[bytes[i] >> 4];
      *p++ = kDigits[bytes[i] & 15];
    }
  };
  hex(sc.trace_id.data(), sc.trace_id.size());
  hex(sc.span_id.data(), sc.span_id.size());
  hex(&sc.flags, 1);
  return out;
}

std::optional<std::string> ParseTracestate(std::string_view value) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  bool ok = true;
  SplitList(value, ',', [&](std::string_view m) {
    m = TrimOws(m);
    if (m.empty() || !ok) {
      return;
    }
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) {
      ok = false;
      return;
    }
    auto key = m.substr(0, eq), val = m.substr(eq + 1);
    if (!ValidStateKey(key) || !ValidStateValue(val)) {
      ok = false;
      return;
    }
    for (auto& [k, v] : members) {
      if (k == key) {
        ok = false;
        return;
      }
    }
    members.emplace_back(key, val);
  });
  if (!ok || members.size() > kMaxTraceStateMembers) {
    return std::nullopt;
  }
  std::string out;
  for (auto& [k, v] : members) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out.append(k).append("=").append(v);
  }
  return out;
}

std::optional<std::string> ParseBaggage(std::string_view value) {
  if (value.size() > kMaxBaggageBytes) {
    return std::nullopt;
  }
  std::string out;
  size_t members = 0;
  bool ok = true;
  SplitList(value, ',', [&](std::string_view m) {
    if (!ok) {
      return;
    }
    std::string member;
    bool first = true;
    SplitList(m, ';', [&](std::string_view part) {
      part = TrimOws(part);
      size_t eq = part.find('=');
      std::string_view key = TrimOws(part.substr(0, eq));
      if (first) {
        // key = value
        if (eq == std::string_view::npos || !ValidBaggageKey(key)) {
          ok = false;
          return;
        }
        std::string_view val = TrimOws(part.substr(eq + 1));
        if (!ValidBaggageValue(val)) {
          ok = false;
          return;
        }
        member.append(key).append("=").append(val);
        first = false;
        return;
      }
      // property: key or key = value
      if (!ValidBaggageKey(key)) {
        ok = false;
        return;
      }
      member.append(";").append(key);
      if (eq != std::string_view::npos) {
        std::string_view val = TrimOws(part.substr(eq + 1));
        if (!ValidBaggageValue(val)) {
          ok = false;
          return;
        }
        member.append("=").append(val);
      }
    });
    if (!ok) {
      return;
    }
    if (!out.empty()) {
      out.push_back(',');
    }
    out += member;
    ++members;
  });
  if (!ok || members > kMaxBaggageMembers) {
    return std::nullopt;
  }
  return out;
}

std::pair<ContextPtr, std::shared_ptr<Span>> StartSpan(const ContextPtr& parent, std::string_view name, SpanKind kind) {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  const SpanContext& psc = parent->Span();
  if (tracer == nullptr) {
    return {parent, std::make_shared<IdSpan>(psc, false)};
  }
  SpanContext sc;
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
  ContextPtr child = parent->WithSpan(sc);
  if (!sampled || !tracer->processor) {
    return {std::move(child), std::make_shared<IdSpan>(std::move(sc), sampled)};
  }
  SpanData data;
  data.name = ValidText(name);
  data.kind = kind;
  data.context = std::move(sc);
  if (psc.valid()) {
    data.parent_span_id = psc.span_id;
  }
  data.start_ns = NowNs();
  return {std::move(child), std::make_shared<RecordingSpan>(tracer, std::move(data))};
}

ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter& get) {
  ContextPtr out = ctx;
  if (auto tp = get("traceparent")) {
    if (auto sc = ParseTraceparent(*tp)) {
      if (auto ts = get("tracestate")) {
        if (auto state = ParseTracestate(*ts)) {
          sc->trace_state = std::move(*state);
        }
      }
      out = out->WithSpan(std::move(*sc));
    }
  }
  if (auto bg = get("baggage")) {
    if (auto baggage = ParseBaggage(*bg); baggage && !baggage->empty()) {
      out = out->WithBaggage(std::move(*baggage));
    }
  }
  return out;
}

void Inject(const ContextPtr& ctx, const HeaderSetter& set) {
  const SpanContext& sc = ctx->Span();
  if (sc.valid()) {
    set("traceparent", FormatTraceparent(sc));
    if (!sc.trace_state.empty()) {
      set("tracestate", sc.trace_state);
    }
  }
  if (!ctx->Baggage().empty()) {
    set("baggage", ctx->Baggage());
  }
}

namespace {

// Puts `tracer` (null: none) in place of the current one, whose queued spans
// are exported before it retires.
void Install(std::unique_ptr<Tracer> tracer) {
  Tracer* old = g_tracer.exchange(tracer.release(), std::memory_order_acq_rel);
  if (old == nullptr) {
    return;
  }
  if (old->processor) {
    old->processor->Shutdown();
  }
  std::lock_guard lock(g_retired_mu);
  g_retired->emplace_back(old);
}

}  // namespace

Error SetUp(const TelemetryConf& conf) {
  if (conf.Disabled) {
    Install(nullptr);
    return OkError();
  }
  auto tracer = std::make_unique<Tracer>();
  tracer->sampler = Sampler(conf.Sampler);
  tracer->service = ValidText(conf.Name);
  if (!conf.Endpoint.empty()) {
    auto exporter = NewExporter(conf);
    if (!exporter.ok()) {
      Install(nullptr);
      return exporter.error();
    }
    tracer->processor = std::make_unique<BatchProcessor>(std::move(exporter.value()), BatchProcessor::Options{});
  }
  Install(std::move(tracer));
  return OkError();
}

void Shutdown() {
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
