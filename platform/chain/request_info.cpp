/*
 * Builds the request texts the stages log: the client address, the prefix of limit and fault
 * lines, and a bounded dump with credentials redacted; also maps an outcome to the client's status
 * and a code to its reason phrase.
 */
#include "platform/chain/request_info.h"

#include "platform/core/text.h"

namespace platform::chain {

std::string ClientAddress(const http::Request& req) {
  // Only the forwarded header is clipped; the peer address is returned as stored.
  if (auto forwarded = req.headers.Get("X-Forwarded-For")) return Clip(*forwarded);
  return req.remote_addr;
}

std::string WithRequestPrefix(const http::Request& req, std::string_view text) {
  std::string out = "(";
  AppendClipped(out, req.uri);
  out += " - ";
  out += ClientAddress(req);
  out += ") ";
  out += text;
  return out;
}

bool SensitiveHeader(std::string_view name) {
  for (std::string_view exact : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
    // Exact names compare ignoring case, so "proxy-authorization" matches.
    if (EqualFold(name, exact)) return true;
  }
  // Other names match on parts of the lowercased name: X-Api-Key becomes x-api-key, which holds
  // "api-key".
  const std::string lower = LowerAscii(name);
  for (std::string_view part : {"token", "secret", "password", "api-key", "api_key", "apikey"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string DumpRequest(const http::Exchange& ex) {
  const http::Request& req = *ex.req;
  // Gathered up to one byte past the limit, so that clipping sees the cut
  // without a megabyte of headers being copied first.
  std::string head;
  const auto add = [&head](std::string_view s) {
    // Appends only up to kDumpHeadLimit + 1 bytes: with 8190 gathered, a 10-byte text adds 3 and
    // the head stops at 8193; after that nothing is added.
    if (head.size() <= kDumpHeadLimit) head.append(s.substr(0, kDumpHeadLimit + 1 - head.size()));
  };
  add(req.method);
  add(" ");
  add(req.uri);
  add(req.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : req.headers.All()) {
    // Once over the limit, the remaining headers are not visited at all.
    if (head.size() > kDumpHeadLimit) break;
    add(name);
    add(": ");
    add(SensitiveHeader(name) ? kRedacted : std::string_view(value));
    add("\r\n");
  }
  std::string out;
  // Clipping to kDumpHeadLimit keeps 8192 bytes and marks the cut with an ellipsis.
  AppendClipped(out, head, kDumpHeadLimit);
  // A cut head has lost its last line end, so one is added back before the blank line that
  // precedes the body.
  if (head.size() > kDumpHeadLimit) out += "\r\n";
  out += "\r\n";
  out.append(ex.body_seen, 0, std::min(ex.body_seen.size(), kDumpBodyLimit));
  return out;
}

int FinalStatus(const http::Exchange& ex, const std::exception_ptr& err) {
  // An exception wins over any status already written.
  return err ? 500 : ex.resp.StatusOr200();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 499:
      return "Client Closed Request";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Codes not listed give an empty view.
    default:
      return {};
  }
}

}  // namespace platform::chain
