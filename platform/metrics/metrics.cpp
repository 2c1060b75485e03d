/*
 * Keeps process-wide counter and histogram vectors and renders them in the Prometheus text
 * exposition format. NewCounterVec and NewHistogramVec go through Register, which keeps one
 * collector per full name in a registry guarded by a mutex. On the hot path, Inc, Add and Observe
 * drop the update unless Enabled() is true. Otherwise they join the label values into a key and
 * find or create the series cell through Series, whose cells are atomics updated with relaxed
 * ordering. Render copies the registered collectors out of the registry, and each one's Write
 * emits its HELP and TYPE lines and then its series in key order.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/core/mutex.h"

namespace platform::metrics {
namespace {

// One switch covers every vector. Relaxed ordering is enough because the flag only decides whether
// updates are recorded and guards no other data.
std::atomic<bool> g_enabled{false};

// Ends each label value in a series key, and SplitKey cuts the key at each occurrence of this
// byte.
constexpr char kSep = '\xff';

// Shortest text that reads back as the same double, with the exposition
// spellings of the non-finite values.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // std::to_chars without a format gives the shortest form that reads back to the same double,
    // so 3.5 stays 3.5 and 43.0 becomes 43. 32 bytes hold any such text.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// Backslash and newline are always escaped, and the double quote only when quote is set, because
// label values are quoted and HELP text is not.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// Namespace svc, an empty Subsystem and Name duration_ms give svc_duration_ms. Three empty parts
// give an empty name.
std::string FullName(const VecOpts& o) {
  std::string name;
  for (const std::string* part : {&o.Namespace, &o.Subsystem, &o.Name}) {
    if (part->empty()) {
      continue;
    }
    if (!name.empty()) {
      name += '_';
    }
    name += *part;
  }
  return name;
}

// is_transparent together with std::equal_to<> lets cells_.find take a string_view, so looking up
// an existing series builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Label values joined into one key; built in a per-thread buffer so the hot
// path does not allocate once a series exists.
bool BuildKey(std::string& key, size_t want, std::initializer_list<std::string_view> labels) {
  // A wrong number of values returns false and the caller drops the update. The values /a and 200
  // become /a, separator, 200, separator.
  if (labels.size() != want) {
    return false;
  }
  key.clear();
  for (auto v : labels) {
    key.append(v);
    key.push_back(kSep);
  }
  return true;
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Every value is followed by a separator, so n values give exactly n parts with nothing left
  // over. An empty key, from a vector without labels, gives none.
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == kSep) {
      out.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Series of one vector: a map from label values to cells, read-locked on the
// hot path and write-locked only when a new label combination appears.
template <class Cell>
class Series {
 public:
  template <class... Args>
  Cell* Get(std::string_view key, Args&&... args) {
    {
      // An existing series is found under the shared lock alone, so updates of known series do not
      // serialize on each other here.
      platform::ReaderLock lock(mu_);
      auto it = cells_.find(key);
      if (it != cells_.end()) {
        return it->second.get();
      }
    }
    // Another thread may have created the same key between the two locks. try_emplace with a null
    // placeholder keeps that thread's cell, and the Cell arguments are used only on a real insert.
    // Cells live in unique_ptrs and nothing here erases them, so returned pointers stay valid as
    // long as the Series.
    platform::WriterLock lock(mu_);
    auto [it, inserted] = cells_.try_emplace(std::string(key), nullptr);
    if (inserted) {
      it->second = std::make_unique<Cell>(std::forward<Args>(args)...);
    }
    return it->second.get();
  }

  template <class Fn>
  void ForEachSorted(Fn&& fn) const {
    platform::ReaderLock lock(mu_);
    std::vector<std::pair<std::string_view, const Cell*>> sorted;
    sorted.reserve(cells_.size());
    for (const auto& [k, c] : cells_) {
      sorted.emplace_back(k, c.get());
    }
    // Sorting by key gives every scrape the same series order. The read lock stays held while fn
    // runs, so creating a new series waits until the scrape is done.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [k, c] : sorted) {
      fn(k, *c);
    }
  }

 private:
  mutable platform::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Cell>, StringHash, std::equal_to<>> cells_ ABSL_GUARDED_BY(mu_);
};

void AppendLabels(std::string& out, const std::vector<std::string>& names, std::string_view key,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // Label names and key values are paired by position, and the loop stops at the shorter list.
  // With no names and no extra label, nothing is written, not even the braces.
  auto values = SplitKey(key);
  if (names.empty() && extra_name.empty()) {
    return;
  }
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out.push_back('"');
  }
  // The extra label, le for buckets, always goes last, and its value is written unescaped.
  if (!extra_name.empty()) {
    if (!first) {
      out.push_back(',');
    }
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out.push_back('"');
  }
  out.push_back('}');
}

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Write(std::string& out) const = 0;
};

// Writes the two comment lines that start every metric family, even a family with no series yet.
void AppendHeader(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

class CounterImpl : public CounterVec, public Collector {
 public:
  CounterImpl(std::string name, VecOpts opts) : name_(std::move(name)), opts_(std::move(opts)) {}

  void Inc(std::initializer_list<std::string_view> labels) override { Add(1, labels); }

  void Add(double v, std::initializer_list<std::string_view> labels) override {
    if (!Enabled() || !(v >= 0)) {  // counters only go up (NaN neither)
      return;
    }
    // Reused per thread so that updating a known series allocates nothing. BuildKey rebuilds it on
    // every call.
    thread_local std::string key;
    if (!BuildKey(key, opts_.Labels.size(), labels)) {
      return;
    }
    series_.Get(key)->fetch_add(v, std::memory_order_relaxed);
  }

  void Write(std::string& out) const override {
    AppendHeader(out, name_, opts_.Help, "counter");
    series_.ForEachSorted([&](std::string_view key, const std::atomic<double>& cell) {
      out += name_;
      AppendLabels(out, opts_.Labels, key);
      out.push_back(' ');
      AppendNumber(out, cell.load(std::memory_order_relaxed));
      out.push_back('\n');
    });
  }

  bool Matches(const VecOpts& o) const { return o.Labels == opts_.Labels; }

 private:
  std::string name_;
  VecOpts opts_;
  Series<std::atomic<double>> series_;
};

struct HistogramCell {
  explicit HistogramCell(size_t buckets) : counts(buckets) {}
  std::vector<std::atomic<uint64_t>> counts;  // per bucket, not cumulative
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0};
};

class HistogramImpl : public HistogramVec, public Collector {
 public:
  HistogramImpl(std::string name, VecOpts opts) : name_(std::move(name)), opts_(std::move(opts)) {
    // Bounds are sorted and deduplicated, so {10, 5, 25} becomes {5, 10, 25}. A trailing +Inf is
    // dropped because Write always emits the +Inf bucket from the total count.
    auto& b = opts_.Buckets;
    if (b.empty()) {
      b = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
    }
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    if (std::isinf(b.back()) && b.back() > 0) {
      b.pop_back();
    }
  }

  void Observe(double v, std::initializer_list<std::string_view> labels) override {
    if (!Enabled()) {
      return;
    }
    thread_local std::string key;
    if (!BuildKey(key, opts_.Labels.size(), labels)) {
      return;
    }
    // A new cell gets one counter per finite bound.
    HistogramCell* cell = series_.Get(key, opts_.Buckets.size());
    // lower_bound finds the first bound not below v, so a value equal to a bound counts in that
    // bucket. With bounds {5, 10, 25}, 5 goes to index 0 and 7 to index 1. 30 gives index 3, past
    // every bucket, so it only adds to sum and count.
    size_t i = std::lower_bound(opts_.Buckets.begin(), opts_.Buckets.end(), v) - opts_.Buckets.begin();
    if (i < cell->counts.size()) {
      cell->counts[i].fetch_add(1, std::memory_order_relaxed);
    }
    cell->sum.fetch_add(v, std::memory_order_relaxed);
    cell->count.fetch_add(1, std::memory_order_relaxed);
  }

  void Write(std::string& out) const override {
    AppendHeader(out, name_, opts_.Help, "histogram");
    series_.ForEachSorted([&](std::string_view key, const HistogramCell& cell) {
      // Count first so that the buckets never exceed it in one scrape.
      uint64_t total = cell.count.load(std::memory_order_relaxed);
      double sum = cell.sum.load(std::memory_order_relaxed);
      uint64_t cumulative = 0;
      std::string le;
      for (size_t i = 0; i < opts_.Buckets.size(); ++i) {
        cumulative += cell.counts[i].load(std::memory_order_relaxed);
        le.clear();
        AppendNumber(le, opts_.Buckets[i]);
        out += name_;
        out += "_bucket";
        AppendLabels(out, opts_.Labels, key, "le", le);
        out.push_back(' ');
        // Running total of the per-bucket counts, clamped to total because Observe raises a bucket
        // before it raises count. For 1, 5, 7 and 30 with bounds 5, 10 and 25, this writes 2, 3
        // and 3, then 4 for +Inf.
        out += std::to_string(std::min(cumulative, total));
        out.push_back('\n');
      }
      out += name_;
      out += "_bucket";
      AppendLabels(out, opts_.Labels, key, "le", "+Inf");
      out.push_back(' ');
      out += std::to_string(total);
      out += '\n';
      out += name_;
      out += "_sum";
      AppendLabels(out, opts_.Labels, key);
      out.push_back(' ');
      AppendNumber(out, sum);
      out += '\n';
      out += name_;
      out += "_count";
      AppendLabels(out, opts_.Labels, key);
      out.push_back(' ');
      out += std::to_string(total);
      out += '\n';
    });
  }

  // Only label names are compared. When the first vector is shared, a later request's Help and
  // Buckets are ignored.
  bool Matches(const VecOpts& o) const { return o.Labels == opts_.Labels; }

 private:
  std::string name_;
  VecOpts opts_;
  Series<HistogramCell> series_;
};

struct Registry {
  platform::Mutex mu;
  std::map<std::string, std::shared_ptr<Collector>> byName ABSL_GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Allocated on the heap and never deleted, so it stays usable by code that runs during static
  // destruction.
  static auto* r = new Registry;
  return *r;
}

// Vectors are registered once per name: a second request for the same name,
// kind and labels shares the first vector (components built more than once
// in a process keep counting into one series). A conflicting request gets a
// working vector that is not exposed.
template <class Impl, class Iface>
std::shared_ptr<Iface> Register(const VecOpts& opts) {
  std::string name = FullName(opts);
  auto& reg = TheRegistry();
  platform::MutexLock lock(reg.mu);
  auto it = reg.byName.find(name);
  if (it != reg.byName.end()) {
    // dynamic_pointer_cast yields null when the name belongs to the other kind of vector, which
    // counts as a conflict just like different labels.
    if (auto existing = std::dynamic_pointer_cast<Impl>(it->second); existing && existing->Matches(opts)) {
      return existing;
    }
    // This vector records normally but is never put in byName, so Render never shows it.
    return std::make_shared<Impl>(name, opts);
  }
  auto vec = std::make_shared<Impl>(name, opts);
  reg.byName.emplace(name, vec);
  return vec;
}

}  // namespace

std::shared_ptr<CounterVec> NewCounterVec(const VecOpts& opts) {
  return Register<CounterImpl, CounterVec>(opts);
}

std::shared_ptr<HistogramVec> NewHistogramVec(const VecOpts& opts) {
  return Register<HistogramImpl, HistogramVec>(opts);
}

void Enable() {
  g_enabled.store(true, std::memory_order_relaxed);
}
bool Enabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

std::string Render() {
  std::vector<std::shared_ptr<Collector>> all;
  {
    auto& reg = TheRegistry();
    // Collectors are copied out under the lock and written after it is released, so a slow Write
    // does not block registration. Output follows std::map's order by name.
    platform::MutexLock lock(reg.mu);
    for (const auto& [name, c] : reg.byName) {
      all.push_back(c);
    }
  }
  std::string out;
  for (const auto& c : all) {
    c->Write(out);
  }
  return out;
}

}  // namespace platform::metrics
