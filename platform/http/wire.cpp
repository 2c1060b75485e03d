/*
 * Writes the head of an HTTP/1.x answer and splits request targets. AppendHead sorts each handler
 * header with FramingOf and drops the framing ones. It copies the rest through AppendHeaderSafe so
 * no CR or LF reaches the wire. It then adds Date from HttpDate's per-thread cache and writes its
 * own Content-Length and Connection lines.
 */
#include "platform/http/wire.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/core/text.h"

namespace platform::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// Header text travels verbatim; line breaks would split the header block.
void AppendHeaderSafe(std::string& out, std::string_view v) {
  // With no CR or LF the text goes in whole; otherwise each such byte becomes a space, so "a\r\nb"
  // is written as "a  b".
  if (std::memchr(v.data(), '\r', v.size()) == nullptr && std::memchr(v.data(), '\n', v.size()) == nullptr) {
    out.append(v);
    return;
  }
  for (char c : v) {
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

// Headers of a handler's answer that the server handles itself: the framing
// ones it writes on its own, Date it supplies when missing.
enum class Framing { kNone, kLength, kConnection, kDate };

// Switching on length leaves at most one case-insensitive comparison per name; Transfer-Encoding
// counts as length framing, so it is dropped too.
Framing FramingOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualFold(name, "Date") ? Framing::kDate : Framing::kNone;
    case 10:
      return EqualFold(name, "Connection") ? Framing::kConnection : Framing::kNone;
    case 14:
      return EqualFold(name, "Content-Length") ? Framing::kLength : Framing::kNone;
    case 17:
      return EqualFold(name, "Transfer-Encoding") ? Framing::kLength : Framing::kNone;
    default:
      return Framing::kNone;
  }
}

}  // namespace

Answer PlainAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  // An empty body gets no Content-Type header.
  if (!body.empty()) {
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  a.body.assign(body);
  return a;
}

bool SplitTarget(std::string_view target, Request* req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      req->raw_query = std::string(target.substr(1));
      req->path.assign(1, '/');
      return true;
    }
  }
  if (target.empty() || target.front() != '/') {
    return false;
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    req->raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  // Only the path is decoded; a bad escape such as "/a%4" fails the whole target.
  auto path = PercentDecode(target, PlusIs::kPlus);
  if (!path) {
    return false;
  }
  req->path = std::move(*path);
  return true;
}

const std::string& HttpDate() {
  // The cache is per thread, so it needs no lock; -1 forces formatting on the first call. The
  // referenced text changes when a later call on the thread sees a new second.
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    formatted_at = now;
  }
  return text;
}

bool AppendHead(std::string& out, const Answer& a, int version, bool keep_alive, bool bodiless) {
  using namespace std::string_view_literals;
  out.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  // WireStatus keeps the code within 100..999, so three digits suffice: 404 writes '4', '0', '4',
  // then a space.
  int status = WireStatus(a.status);
  char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out.append("status code "sv).append(std::to_string(status));
  } else {
    auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n"sv);
  bool has_date = false;
  for (const auto& [name, value] : a.headers) {
    switch (FramingOf(name)) {
      case Framing::kLength:
        continue;
      case Framing::kConnection:
        // A handler's Connection can end keep-alive with "close", in any case, but never turns it
        // on.
        keep_alive = keep_alive && !EqualFold(value, "close");
        continue;
      case Framing::kDate:
        has_date = true;
        break;
      case Framing::kNone:
        break;
    }
    AppendHeaderSafe(out, name);
    out.append(": "sv);
    AppendHeaderSafe(out, value);
    out.append("\r\n"sv);
  }
  if (!has_date) {
    out.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
  }
  if (!bodiless) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, a.body.size()).ptr;
    out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  // HTTP/1.0 closes by default and 1.1 keeps alive by default, so only a departure from the
  // default is announced.
  if (version == 10 && keep_alive) {
    out.append("Connection: keep-alive\r\n"sv);
  } else if (version != 10 && !keep_alive) {
    out.append("Connection: close\r\n"sv);
  }
  out.append("\r\n"sv);
  return keep_alive;
}

}  // namespace platform::http::internal
