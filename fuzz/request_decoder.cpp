/*
 * Builds one synthetic request per input and runs the handlers' decoder on it twice: once for an
 * add or list record and once for a path-only record, each time requiring that the bytes kept in
 * body_seen stay within kBodySeenBytes. The body is then also given directly to the multipart and
 * media-type parsers.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/action/api/internal/types/types.h"
#include "platform/httpx/decoder.h"
#include "platform/httpx/form.h"

// Input: one selector byte, then the body. The selector picks the record,
// the method and the Content-Type, so JSON, form-encoded and multipart bodies
// all reach the same entry point the handlers use.
namespace {

constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=XyZ",
    "multipart/form-data; boundary=\"a b\"",
    "text/plain",
};
constexpr std::string_view kMethods[] = {"POST", "GET", "PUT", "PATCH"};
constexpr std::string_view kQueries[] = {"", "a=1&b=%20x", "x=%zz", "a=1;b=2"};

template <class R>
void DecodeInto(platform::http::Exchange& ex) {
  R record;
  platform::Error err = platform::httpx::Parse(ex, record);
  if (!err.ok()) {
    (void)err.Message();
  }
  if (ex.body_seen.size() > platform::httpx::kBodySeenBytes) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // The selector's parts: sel % 6 picks the Content-Type, (sel >> 3) % 4 the method, (sel >> 5) %
  // 4 the query and bit 7 the record; for example 139 gives the charset JSON type, GET, no query
  // and GetActionsRequest.
  const uint8_t sel = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto req = std::make_shared<platform::http::Request>();
  req->method = kMethods[(sel >> 3) % std::size(kMethods)];
  req->raw_query = kQueries[(sel >> 5) % std::size(kQueries)];
  req->path = "/action/add";
  req->uri = req->path + (req->raw_query.empty() ? "" : "?" + req->raw_query);
  req->headers.Set("Content-Type", std::string(kContentTypes[sel % std::size(kContentTypes)]));
  req->body = std::string(body);
  req->content_length = body.size();
  // The path parameter takes the first eight body bytes, or fewer when the body is shorter.
  req->params = {{"name", std::string(body.substr(0, 8))}};

  platform::http::Exchange ex;
  ex.req = req;
  ex.ctx = platform::Context::Background();
  switch ((sel >> 7) & 1) {
    case 0:
      DecodeInto<types::AddActionRequest>(ex);
      break;
    default:
      DecodeInto<types::GetActionsRequest>(ex);
      break;
  }
  // A separate Exchange over the same request, so the path-only decode runs on its own body_seen.
  platform::http::Exchange path_only;
  path_only.req = req;
  path_only.ctx = platform::Context::Background();
  DecodeInto<types::Request>(path_only);

  (void)platform::httpx::ParseMultipart(body, "XyZ", 1 << 10);
  (void)platform::httpx::ParseMediaType(body);
  return 0;
}
