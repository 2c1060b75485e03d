#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/server.h"

// The request parser as the server drives it: header limit from the server's
// options and no body limit while reading the header; then, when the body is
// read, the body limit. Bytes arrive in small reads so that the parser's
// resumption paths run.
namespace {

namespace bhttp = boost::beast::http;

// Feeds `in` to the parser in pieces no larger than `step`; the parser keeps
// what it has not consumed, as the server's buffer does.
bool Feed(bhttp::request_parser<bhttp::string_body>& p, std::string_view& in, std::string& pending, size_t step,
          bool header_only) {
  boost::beast::error_code ec;
  while (header_only ? !p.is_header_done() : !p.is_done()) {
    if (!in.empty()) {
      size_t n = std::min(step, in.size());
      pending.append(in.substr(0, n));
      in.remove_prefix(n);
    }
    size_t used = p.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    // Nothing consumed without an error also means the parser waits for bytes.
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      if (in.empty()) {
        p.put_eof(ec);
        return !ec && p.is_done();
      }
      ec = {};
      continue;
    }
    if (ec) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const platform::http::ServerOptions opts;
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string pending;

  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  if (!Feed(p, in, pending, step, true)) {
    return 0;
  }
  const auto& head = p.get();
  std::string target(head.target());
  for (const auto& field : head) {
    (void)field.name_string();
    (void)field.value();
  }
  if (p.content_length() && *p.content_length() > opts.max_body_bytes) {
    return 0;
  }
  if (!p.is_done()) {
    p.body_limit(opts.max_body_bytes);
    p.eager(true);
    if (!Feed(p, in, pending, step, false)) {
      return 0;
    }
  }
  if (p.get().body().size() > opts.max_body_bytes) {
    __builtin_trap();
  }
  return 0;
}
