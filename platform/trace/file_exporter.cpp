#include "platform/trace/file_exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace/json_writer.h"

namespace platform::trace {
namespace {

void AttrValue(JsonWriter& w, const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) {
    Str(w, *s);
  } else {
    w.Int64(std::get<int64_t>(a.value));
  }
}

void AttrObject(JsonWriter& w, const std::vector<Attribute>& attrs) {
  w.StartObject();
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
  return "Unset";
}

// JSON lines appended to a file; the file stays open for the process.
class FileExporter : public Exporter {
 public:
  FileExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~FileExporter() override { ::close(fd_); }

  Error Export(const std::vector<SpanData>& batch) override {
    std::string out;
    for (const auto& s : batch) {
      out += EncodeFileLine(s, service_);
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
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
    return OkError();
  }

 private:
  int fd_;
  std::string service_;
};

}  // namespace

Result<std::unique_ptr<Exporter>> NewFileExporter(const std::string& path, std::string service) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return NewError("file exporter endpoint error: open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<Exporter>(std::make_unique<FileExporter>(fd, std::move(service)));
}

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
  if (s.HasParent()) {
    w.Key("parentSpanId");
    Str(w, LowerHex(s.parent_span_id.data(), 8));
  }
  w.Key("traceFlags");
  Str(w, LowerHex(&s.context.flags, 1));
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

}  // namespace platform::trace
