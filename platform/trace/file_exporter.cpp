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

// An id as a JSON text of lower-case hex, written without a string of its own.
void HexString(JsonWriter& w, const uint8_t* id, size_t n) {
  char hex[32];
  w.String(hex, static_cast<rapidjson::SizeType>(WriteLowerHex(hex, id, n) - hex));
}

void AppendFileLine(rapidjson::StringBuffer& buf, const SpanData& s, const std::string& service) {
  JsonWriter w(buf);
  w.StartObject();
  w.Key("name");
  Str(w, s.name);
  w.Key("kind");
  w.String(KindName(s.kind));
  w.Key("traceId");
  HexString(w, s.context.trace_id.data(), s.context.trace_id.size());
  w.Key("spanId");
  HexString(w, s.context.span_id.data(), s.context.span_id.size());
  if (s.HasParent()) {
    w.Key("parentSpanId");
    HexString(w, s.parent_span_id.data(), s.parent_span_id.size());
  }
  w.Key("traceFlags");
  HexString(w, &s.context.flags, 1);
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
  buf.Put('\n');
}

// JSON lines appended to a file; the file stays open for the process.
class FileExporter : public Exporter {
 public:
  FileExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~FileExporter() override { ::close(fd_); }

  Error Export(const std::vector<SpanData>& batch) override {
    // One buffer for the whole batch, kept between batches: a line costs no
    // allocation once the buffer has grown to a batch's size.
    buf_.Clear();
    for (const auto& s : batch) {
      AppendFileLine(buf_, s, service_);
    }
    const char* p = buf_.GetString();
    size_t left = buf_.GetSize();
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
    return nullptr;
  }

 private:
  int fd_;
  std::string service_;
  rapidjson::StringBuffer buf_;
};

}  // namespace

Result<std::unique_ptr<Exporter>> NewFileExporter(const std::string& path, std::string service) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return NewError("file exporter endpoint error: open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<Exporter>(std::make_unique<FileExporter>(fd, std::move(service)));
}

std::string EncodeFileLine(const SpanData& span, const std::string& service) {
  rapidjson::StringBuffer buf;
  AppendFileLine(buf, span, service);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace platform::trace
