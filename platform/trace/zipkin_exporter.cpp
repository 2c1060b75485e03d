/*
 * Encodes finished spans as one Zipkin v2 JSON array per batch and posts it to a collector over
 * HTTP. Each span becomes one object with ids as hex, times in microseconds, and events flattened
 * into annotations; attributes and status become string tags.
 */
#include "platform/trace/zipkin_exporter.h"

#include <algorithm>
#include <chrono>

#include "platform/trace/http_post.h"
#include "platform/trace/json_writer.h"

namespace platform::trace {
namespace {

class ZipkinExporter : public Exporter {
 public:
  ZipkinExporter(std::string url, std::string service) : url_(std::move(url)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    // One POST per batch with a 10-second timeout; the POST's error is the export's result.
    return HttpPost(url_, EncodeZipkin(batch, service_), "application/json", {}, std::chrono::seconds(10));
  }

 private:
  std::string url_;
  std::string service_;
};

}  // namespace

std::unique_ptr<Exporter> NewZipkinExporter(std::string url, std::string service) {
  return std::make_unique<ZipkinExporter>(std::move(url), std::move(service));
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
      Str(w, LowerHex(s.parent_span_id.data(), 8));
    }
    w.Key("name");
    Str(w, s.name);
    if (s.kind != SpanKind::kInternal) {
      w.Key("kind");
      w.String(s.kind == SpanKind::kServer ? "SERVER" : "CLIENT");
    }
    w.Key("timestamp");
    // Zipkin times are in microseconds, truncated from the span's nanoseconds.
    w.Int64(s.start_ns / 1000);
    w.Key("duration");
    // Never below 1: a 400 ns span truncates to 0 and is written as 1.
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
        // An event becomes one string: its name, then its text attributes, then its integer ones,
        // for example "message message.type=SENT message.id=1".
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
    // Tag values are the text AttrText gives for each attribute, whatever its type.
    for (const auto& a : s.attributes) {
      Str(w, a.key);
      Str(w, AttrText(a));
    }
    if (s.status != StatusCode::kUnset) {
      w.Key("otel.status_code");
      w.String(s.status == StatusCode::kOk ? "OK" : "ERROR");
    }
    // Errors add an `error` tag holding the description, even when the description is empty.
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

}  // namespace platform::trace
