#include "platform/chain/request_info.h"

namespace platform::chain {

std::string ClientAddress(const http::Request& req) {
  if (auto forwarded = req.headers.Get("X-Forwarded-For")) return std::string(*forwarded);
  return req.remote_addr;
}

std::string WithRequestPrefix(const http::Request& req, std::string_view text) {
  std::string out = "(";
  out += req.uri;
  out += " - ";
  out += ClientAddress(req);
  out += ") ";
  out += text;
  return out;
}

std::string DumpRequest(const http::Exchange& ex) {
  const http::Request& req = *ex.req;
  std::string out = req.method + " " + req.uri + (req.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : req.headers.All()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out.append(ex.body_seen, 0, std::min(ex.body_seen.size(), kDumpBodyLimit));
  return out;
}

int FinalStatus(const http::Exchange& ex, const std::exception_ptr& err) {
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
    default:
      return {};
  }
}

std::string ExceptionText(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::chain
