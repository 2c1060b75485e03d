#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/trace/trace.h"

// Finished spans and the exporters that ship them.
namespace platform::trace {

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};

struct SpanEvent {
  std::string name;
  int64_t time_ns = 0;
  std::vector<Attribute> attributes;
};

enum class StatusCode { kUnset, kOk, kError };

struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // all zeros: a root span
  int64_t start_ns = 0;                     // Unix time
  int64_t end_ns = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;

  bool HasParent() const;
};

inline constexpr std::string_view kScopeName = "platform/trace";

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Sends one batch; called from the batcher's thread only.
  virtual Error Export(const std::vector<SpanData>& batch) = 0;
};

// The exporter of conf.Batcher for conf.Endpoint (which must not be empty).
Result<std::unique_ptr<Exporter>> NewExporter(const TelemetryConf& conf);

// Queues finished spans and exports them in batches on a thread of its own.
// The queue is bounded: when the exporter is slow or down, new spans are
// dropped and counted instead of blocking or growing memory.
class BatchProcessor {
 public:
  struct Options {
    size_t max_queue = 2048;
    size_t max_batch = 512;
    std::chrono::milliseconds interval{5000};
  };
  BatchProcessor(std::unique_ptr<Exporter> exporter, Options opts);
  ~BatchProcessor();

  void OnEnd(SpanData span);
  void ForceFlush();
  // Exports what is queued and stops; later spans are dropped.
  void Shutdown();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::unique_ptr<Exporter> exporter_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool running_ = true;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

// Helpers shared by the exporters.
int64_t IdHigh(const std::array<uint8_t, 16>& trace_id);
int64_t IdLow(const std::array<uint8_t, 16>& trace_id);
int64_t IdValue(const std::array<uint8_t, 8>& span_id);
std::string Hex(const uint8_t* data, size_t n);
const char* KindName(SpanKind kind);  // "internal", "server", "client"
// The status line of an HTTP answer.
struct HttpAnswer {
  long code = 0;
  std::string reason;  // e.g. "Service Unavailable"
};
// POSTs `body` and returns the answer's status; only transport failures are
// errors. Bounded by `timeout`.
Result<HttpAnswer> HttpPostRaw(const std::string& url, const std::string& body, const std::string& content_type,
                               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);
// As HttpPostRaw, with an answer outside 2xx as an error.
Error HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);

// Encoders, exposed for the exporters and their tests.
std::string EncodeZipkin(const std::vector<SpanData>& batch, const std::string& service);
std::string EncodeFileLine(const SpanData& span, const std::string& service);
std::string EncodeOtlp(const std::vector<SpanData>& batch, const std::string& service);
std::string EncodeJaegerBinary(const std::vector<SpanData>& batch, const std::string& service);
std::string EncodeJaegerAgentCompact(const std::vector<SpanData>& batch, const std::string& service, int32_t seq);

}  // namespace platform::trace
