/*
 * Serialises each finished span as one JSON object on its own line, and appends a batch's lines to
 * a file that is opened once when the exporter is created. AppendFileLine builds a line from the
 * small appenders above it, and all of them write into one string owned by the caller.
 * FileExporter::Export runs AppendFileLine over every span of a batch into its reused buffer, then
 * writes the buffer out in one retrying write loop. EncodeFileLine produces the same line for a
 * single span.
 */
#include "platform/trace/file_exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/core/json_escape.h"

namespace platform::trace {
namespace {

// Lines are written straight into the batch's buffer: a span costs no
// allocation of its own once the buffer has grown to a batch's size.
void Quoted(std::string& out, std::string_view s) {
  json::AppendQuoted(out, s, json::Escaping::kLog);
}

// Reserves two characters per id byte and lets WriteLowerHex fill them in place, so an 8-byte span
// id gives 16 characters between the quotes.
void HexQuoted(std::string& out, const uint8_t* id, size_t n) {
  out += '"';
  size_t at = out.size();
  out.resize(at + 2 * n);
  WriteLowerHex(out.data() + at, id, n);
  out += '"';
}

// 24 characters hold any int64_t, since the longest, -9223372036854775808, is 20 characters, so
// to_chars always has room.
void Int(std::string& out, int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// A value holding a string is written as quoted text, and any other value as a bare number. Keys
// keep their vector order, and duplicates are written as they are.
void AttrObject(std::string& out, const std::vector<Attribute>& attrs) {
  out += '{';
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    Quoted(out, attrs[i].key);
    out += ':';
    if (auto* s = std::get_if<std::string>(&attrs[i].value)) {
      Quoted(out, *s);
    } else {
      Int(out, std::get<int64_t>(attrs[i].value));
    }
  }
  out += '}';
}

// kUnset, and any value the switch does not name, both end at "Unset".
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

void AppendFileLine(std::string& out, const SpanData& s, const std::string& service) {
  out += "{\"name\":";
  Quoted(out, s.name);
  out += ",\"kind\":\"";
  out += KindName(s.kind);
  out += "\",\"traceId\":";
  HexQuoted(out, s.context.trace_id.data(), s.context.trace_id.size());
  out += ",\"spanId\":";
  HexQuoted(out, s.context.span_id.data(), s.context.span_id.size());
  // parentSpanId is left out for a span without a parent, and traceState below is left out when it
  // is empty.
  if (s.HasParent()) {
    out += ",\"parentSpanId\":";
    HexQuoted(out, s.parent_span_id.data(), s.parent_span_id.size());
  }
  out += ",\"traceFlags\":";
  // The flags byte is written as a quoted two-character hex string, for example "01" for a value
  // of 1.
  HexQuoted(out, &s.context.flags, 1);
  if (!s.context.trace_state.empty()) {
    out += ",\"traceState\":";
    Quoted(out, s.context.trace_state);
  }
  out += ",\"startTimeUnixNano\":";
  Int(out, s.start_ns);
  out += ",\"endTimeUnixNano\":";
  Int(out, s.end_ns);
  out += ",\"attributes\":";
  AttrObject(out, s.attributes);
  out += ",\"events\":[";
  for (size_t i = 0; i < s.events.size(); ++i) {
    const SpanEvent& e = s.events[i];
    out += i > 0 ? ",{\"name\":" : "{\"name\":";
    Quoted(out, e.name);
    out += ",\"timeUnixNano\":";
    Int(out, e.time_ns);
    out += ",\"attributes\":";
    AttrObject(out, e.attributes);
    out += '}';
  }
  out += "],\"status\":{\"code\":\"";
  out += StatusName(s.status);
  out += "\",\"description\":";
  Quoted(out, s.status_description);
  out += "},\"resource\":{\"service.name\":";
  Quoted(out, service);
  out += "}}\n";
}

// JSON lines appended to a file; the file stays open for the process.
class FileExporter : public Exporter {
 public:
  FileExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~FileExporter() override { ::close(fd_); }

  // buf_ persists across calls so that its grown capacity is reused, which means two Export calls
  // must never overlap.
  Error Export(const std::vector<SpanData>& batch) override {
    buf_.clear();
    for (const auto& s : batch) {
      AppendFileLine(buf_, s, service_);
    }
    const char* p = buf_.data();
    size_t left = buf_.size();
    // write may accept fewer bytes than asked, so the loop resumes from p, and EINTR retries the
    // same chunk. Any other error returns at once and leaves the lines already written in the
    // file.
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
  std::string buf_;
};

}  // namespace

Result<std::unique_ptr<Exporter>> NewFileExporter(const std::string& path, std::string service) {
  // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of child processes. The FileExporter closes the descriptor when it is destroyed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return NewError("file exporter endpoint error: open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<Exporter>(std::make_unique<FileExporter>(fd, std::move(service)));
}

std::string EncodeFileLine(const SpanData& span, const std::string& service) {
  std::string line;
  AppendFileLine(line, span, service);
  return line;
}

}  // namespace platform::trace
