/*
 * Encodes finished spans and sends them: one JSON line per span for the file exporter, or a Zipkin
 * JSON array posted over HTTP through the curl API from curl::Load. NewExporter picks the exporter
 * by the configured batcher name. HTTP posts reuse one curl easy handle per thread, reset before
 * each post, and return the status code and reason phrase; HttpPost turns codes outside 2xx into
 * errors. The BatchProcessor here queues spans and hands batches to an exporter on its own thread,
 * with numbered flush tickets and a bounded queue.
 */
#include "platform/trace/export.h"

#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/curl/curl.h"
#include "platform/log/log.h"

namespace platform::trace {

bool SpanData::HasParent() const {
  // A parent counts as present when any byte of its id is nonzero.
  for (auto b : parent_span_id) {
    if (b != 0) {
      return true;
    }
  }
  return false;
}

int64_t IdHigh(const std::array<uint8_t, 16>& id) {
  // Bytes 0 to 7 are read big-endian, e.g. bytes 00…01 give 1; ids with the top bit set come out
  // negative after the cast.
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v = v << 8 | id[i];
  }
  return static_cast<int64_t>(v);
}

int64_t IdLow(const std::array<uint8_t, 16>& id) {
  // The same as IdHigh, for bytes 8 to 15.
  uint64_t v = 0;
  for (size_t i = 8; i < 16; ++i) {
    v = v << 8 | id[i];
  }
  return static_cast<int64_t>(v);
}

int64_t IdValue(const std::array<uint8_t, 8>& id) {
  uint64_t v = 0;
  for (auto b : id) {
    v = v << 8 | b;
  }
  return static_cast<int64_t>(v);
}

std::string Hex(const uint8_t* data, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  // Two lowercase digits per byte, high nibble first: the byte 0xa5 gives "a5".
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

const char* KindName(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return "server";
    case SpanKind::kClient:
      return "client";
    case SpanKind::kInternal:
      break;
  }
  // Values other than server and client, including internal, give "internal".
  return "internal";
}

namespace {

size_t DiscardBody(char*, size_t size, size_t n, void*) {
  // Claiming every byte as handled lets curl finish; returning less would abort the transfer.
  return size * n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 503 Service
// Unavailable"); later status lines replace earlier ones (redirects, 100).
size_t StatusLine(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reason = static_cast<std::string*>(user);
    size_t sp1 = line.find(' ');
    // For "HTTP/1.1 503 Service Unavailable\r\n" the reason is "Service Unavailable"; a line with
    // one space, such as "HTTP/2 200", leaves it empty.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    reason->clear();
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) {
        r.remove_suffix(1);
      }
      reason->assign(r);
    }
  }
  return size * n;
}

// One easy handle per exporting thread keeps the collector connection alive
// between batches.
CURL* ThreadHandle(const curl::Api& api) {
  // Freed with easy_cleanup when the thread exits; easy_reset drops the previous post's options
  // but keeps the live connections. When easy_init fails, every call returns null.
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easy_init(), api.easy_cleanup);
  if (handle) {
    api.easy_reset(handle.get());
  }
  return handle.get();
}

}  // namespace

Result<HttpAnswer> HttpPostRaw(const std::string& url, const std::string& body, const std::string& content_type,
                               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  auto loaded = curl::Load();
  if (!loaded.ok()) {
    return Wrap(loaded.error(), "post " + url);
  }
  const curl::Api& api = *loaded.value();
  CURL* handle = ThreadHandle(api);
  if (!handle) {
    return NewError("http client unavailable");
  }
  curl_slist* list = api.slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  for (const auto& [k, v] : headers) {
    list = api.slist_append(list, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip for large batches.
  list = api.slist_append(list, "Expect:");
  // The header list must outlive easy_perform, which reads it during the transfer.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(list, api.slist_free_all);
  HttpAnswer answer;
  curl::SetOpt<CURLOPT_URL>(api, handle, url.c_str());
  curl::SetOpt<CURLOPT_POST>(api, handle, 1L);
  // curl does not copy the body here, so it must stay alive until easy_perform returns; the
  // explicit size also keeps NUL bytes in it.
  curl::SetOpt<CURLOPT_POSTFIELDS>(api, handle, body.data());
  curl::SetOpt<CURLOPT_POSTFIELDSIZE_LARGE>(api, handle, static_cast<curl_off_t>(body.size()));
  curl::SetOpt<CURLOPT_HTTPHEADER>(api, handle, list);
  curl::SetOpt<CURLOPT_TIMEOUT_MS>(api, handle, static_cast<long>(timeout.count()));
  // Timeouts must not use signals when posts run on several threads.
  curl::SetOpt<CURLOPT_NOSIGNAL>(api, handle, 1L);
  curl::SetOpt<CURLOPT_WRITEFUNCTION>(api, handle, DiscardBody);
  curl::SetOpt<CURLOPT_HEADERFUNCTION>(api, handle, StatusLine);
  curl::SetOpt<CURLOPT_HEADERDATA>(api, handle, &answer.reason);
  CURLcode rc = api.easy_perform(handle);
  // Only transport failures are errors here; any HTTP status still yields an answer.
  if (rc != CURLE_OK) {
    return NewError("post " + url + ": " + api.easy_strerror(rc));
  }
  api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.code);
  return answer;
}

Error HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  auto answer = HttpPostRaw(url, body, content_type, headers, timeout);
  if (!answer.ok()) {
    return answer.error();
  }
  long code = answer.value().code;
  // Only 2xx counts as success: 204 passes, 503 becomes an error.
  if (code < 200 || code > 299) {
    return NewError("post " + url + ": unexpected HTTP status " + std::to_string(code));
  }
  return nullptr;
}

BatchProcessor::BatchProcessor(std::unique_ptr<Exporter> exporter, Options opts)
    : exporter_(std::move(exporter)), opts_(opts), thread_([this] { Run(); }) {}

BatchProcessor::~BatchProcessor() {
  Shutdown();
}

void BatchProcessor::OnEnd(SpanData span) {
  std::unique_lock lock(mu_);
  // A full queue drops and counts the span instead of waiting.
  if (stopping_ || queue_.size() >= opts_.max_queue) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= opts_.max_batch) {
    lock.unlock();
    wake_.notify_one();
  }
}

void BatchProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (!running_) {
    return;
  }
  // The worker records the request count it read before exporting, so this ticket is done once a
  // later pass covers it.
  uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || !running_; });
}

void BatchProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  exporter_.reset();  // closes files and connections now, not at exit
}

void BatchProcessor::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait_for(lock, opts_.interval,
                   [&] { return stopping_ || queue_.size() >= opts_.max_batch || flush_requested_ > flush_done_; });
    // Requests arriving while the lock is released during an export are above this snapshot and
    // cause another pass.
    uint64_t flush_target = flush_requested_;
    bool drain = stopping_ || flush_target > flush_done_;
    // Export whatever is queued: in full batches, and the rest when the
    // interval passed or a flush was asked for.
    while (!queue_.empty()) {
      size_t n = std::min(queue_.size(), opts_.max_batch);
      std::vector<SpanData> batch;
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      if (Error err = exporter_->Export(batch)) {
        logx::Error("[otel] error: " + ErrorText(err));
      }
      lock.lock();
      // Outside a drain, only full batches follow the first one.
      if (!drain && queue_.size() < opts_.max_batch) {
        break;
      }
    }
    // Set even on an empty queue, so ForceFlush never causes an empty batch.
    flush_done_ = flush_target;
    flushed_.notify_all();
    if (stopping_) {
      running_ = false;
      flushed_.notify_all();
      return;
    }
  }
}

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(JsonWriter& w, std::string_view s) {
  // The explicit length means the view need not end in NUL and keeps any NUL bytes.
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void AttrValue(JsonWriter& w, const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) {
    Str(w, *s);
  } else {
    w.Int64(std::get<int64_t>(a.value));
  }
}

std::string AttrText(const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) {
    return *s;
  }
  // Zipkin tags and annotations are strings, so integers become decimal text.
  return std::to_string(std::get<int64_t>(a.value));
}

void AttrObject(JsonWriter& w, const std::vector<Attribute>& attrs) {
  w.StartObject();
  // Keys are written as given, including repeated ones.
  for (const auto& a : attrs) {
    Str(w, a.key);
    AttrValue(w, a);
  }
  w.EndObject();
}

const char* StatusName(StatusCode c) {
  switch (c) {
    case StatusCode::kOk:
      return "Ok";
    case StatusCode::kError:
      return "Error";
    case StatusCode::kUnset:
      break;
  }
  // Any status other than Ok and Error gives "Unset".
  return "Unset";
}

// JSON lines appended to a file; the file stays open for the process.
class FileExporter : public Exporter {
 public:
  // Owns the descriptor and closes it when destroyed.
  FileExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~FileExporter() override { ::close(fd_); }

  Error Export(const std::vector<SpanData>& batch) override {
    // The whole batch is encoded first and then written in one loop.
    std::string out;
    for (const auto& s : batch) {
      out += EncodeFileLine(s, service_);
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      // write may take fewer bytes than asked, or be interrupted before writing; the loop resumes
      // from where it stopped.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return NewError(std::string("write trace file: ") + std::strerror(errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return nullptr;
  }

 private:
  int fd_;
  std::string service_;
};

class ZipkinExporter : public Exporter {
 public:
  ZipkinExporter(std::string url, std::string service) : url_(std::move(url)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    // One POST per batch, with no extra headers and a 10 s limit.
    return HttpPost(url_, EncodeZipkin(batch, service_), "application/json", {}, std::chrono::seconds(10));
  }

 private:
  std::string url_;
  std::string service_;
};

}  // namespace

std::string EncodeFileLine(const SpanData& s, const std::string& service) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("name");
  Str(w, s.name);
  w.Key("kind");
  w.String(KindName(s.kind));
  w.Key("traceId");
  Str(w, s.context.TraceIdHex());
  w.Key("spanId");
  Str(w, s.context.SpanIdHex());
  // Root spans have no parentSpanId, and traceState appears only when set.
  if (s.HasParent()) {
    w.Key("parentSpanId");
    Str(w, Hex(s.parent_span_id.data(), 8));
  }
  w.Key("traceFlags");
  // The flags byte becomes two hex digits, e.g. 1 gives "01".
  Str(w, Hex(&s.context.flags, 1));
  if (!s.context.trace_state.empty()) {
    w.Key("traceState");
    Str(w, s.context.trace_state);
  }
  w.Key("startTimeUnixNano");
  w.Int64(s.start_ns);
  w.Key("endTimeUnixNano");
  w.Int64(s.end_ns);
  w.Key("attributes");
  AttrObject(w, s.attributes);
  w.Key("events");
  w.StartArray();
  for (const auto& e : s.events) {
    w.StartObject();
    w.Key("name");
    Str(w, e.name);
    w.Key("timeUnixNano");
    w.Int64(e.time_ns);
    w.Key("attributes");
    AttrObject(w, e.attributes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("status");
  w.StartObject();
  w.Key("code");
  w.String(StatusName(s.status));
  w.Key("description");
  Str(w, s.status_description);
  w.EndObject();
  w.Key("resource");
  w.StartObject();
  w.Key("service.name");
  Str(w, service);
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

std::string EncodeZipkin(const std::vector<SpanData>& batch, const std::string& service) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartArray();
  for (const auto& s : batch) {
    w.StartObject();
    w.Key("traceId");
    Str(w, s.context.TraceIdHex());
    w.Key("id");
    Str(w, s.context.SpanIdHex());
    if (s.HasParent()) {
      w.Key("parentId");
      Str(w, Hex(s.parent_span_id.data(), 8));
    }
    w.Key("name");
    Str(w, s.name);
    if (s.kind != SpanKind::kInternal) {
      w.Key("kind");
      w.String(s.kind == SpanKind::kServer ? "SERVER" : "CLIENT");
    }
    w.Key("timestamp");
    // Nanoseconds become microseconds, truncating.
    w.Int64(s.start_ns / 1000);
    w.Key("duration");
    // The duration is at least 1 µs: a 400 ns span gives 0, and an end before the start gives a
    // negative value, both written as 1.
    w.Int64(std::max<int64_t>(1, (s.end_ns - s.start_ns) / 1000));
    w.Key("localEndpoint");
    w.StartObject();
    w.Key("serviceName");
    Str(w, service);
    w.EndObject();
    if (!s.events.empty()) {
      w.Key("annotations");
      w.StartArray();
      for (const auto& e : s.events) {
        // Event attributes are flattened into the value, e.g. "retry attempt=2".
        std::string value = e.name;
        for (const auto& a : e.attributes) {
          value += " " + a.key + "=" + AttrText(a);
        }
        w.StartObject();
        w.Key("timestamp");
        w.Int64(e.time_ns / 1000);
        w.Key("value");
        Str(w, value);
        w.EndObject();
      }
      w.EndArray();
    }
    w.Key("tags");
    w.StartObject();
    for (const auto& a : s.attributes) {
      Str(w, a.key);
      Str(w, AttrText(a));
    }
    // The status tag appears only when a status is set; errors also get an "error" tag with the
    // description.
    if (s.status != StatusCode::kUnset) {
      w.Key("otel.status_code");
      w.String(s.status == StatusCode::kOk ? "OK" : "ERROR");
    }
    if (s.status == StatusCode::kError) {
      w.Key("error");
      Str(w, s.status_description);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

std::unique_ptr<Exporter> NewJaegerExporter(const std::string& endpoint, const std::string& service, Error* err);
std::unique_ptr<Exporter> NewOtlpHttpExporter(const TelemetryConf& conf);
std::unique_ptr<Exporter> NewOtlpGrpcExporter(const TelemetryConf& conf);

Result<std::unique_ptr<Exporter>> NewExporter(const TelemetryConf& conf) {
  const std::string& b = conf.Batcher;
  if (b == "file") {
    // Append mode adds to an existing file; O_CLOEXEC keeps the descriptor out of exec'd children;
    // the umask trims 0666.
    int fd = ::open(conf.Endpoint.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      return NewError("file exporter endpoint error: open " + conf.Endpoint + ": " + std::strerror(errno));
    }
    return std::unique_ptr<Exporter>(std::make_unique<FileExporter>(fd, conf.Name));
  }
  if (b == "zipkin") {
    return std::unique_ptr<Exporter>(std::make_unique<ZipkinExporter>(conf.Endpoint, conf.Name));
  }
  if (b == "jaeger") {
    Error err;
    auto e = NewJaegerExporter(conf.Endpoint, conf.Name, &err);
    // The Jaeger constructor reports failure through its output argument.
    if (err) {
      return err;
    }
    return e;
  }
  if (b == "otlphttp") {
    return NewOtlpHttpExporter(conf);
  }
  if (b == "otlpgrpc") {
    return NewOtlpGrpcExporter(conf);
  }
  return NewError("unknown exporter: " + b);
}

}  // namespace platform::trace
