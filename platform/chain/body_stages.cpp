// Stages that look at the request body: the declared-size limit and gunzip.
#include <string>

#include "platform/chain/gunzip.h"
#include "platform/chain/request_info.h"
#include "platform/chain/stages.h"
#include "platform/log/log.h"

namespace platform::chain {

void BodyLimitStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  const std::optional<uint64_t>& declared = ex->req->content_length;
  // Only a declared Content-Length is checked; a request without one passes whatever its size. The
  // rejection writes status 413 with no body and passes no error to done.
  if (declared && *declared > static_cast<uint64_t>(max_bytes_)) {
    logx::Error(ex->ctx,
                WithRequestPrefix(*ex->req, "request entity too large, limit is " + std::to_string(max_bytes_) +
                                                ", but got " + std::to_string(*declared) + ", rejected with code 413"));
    ex->resp.WriteHeader(413);
    done(nullptr);
    return;
  }
  next(ex, std::move(done));
}

void GunzipStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  auto encoding = ex->req->headers.Get("Content-Encoding");
  // This is a substring match, so a header such as "deflate, gzip" also inflates.
  if (encoding && encoding->find("gzip") != std::string_view::npos) {
    // Output is capped at kMaxInflated. A stream that does not inflate gives nullopt and a
    // bodiless 400.
    std::optional<std::string> body = Gunzip(ex->req->body, kMaxInflated);
    if (!body) {
      ex->resp.WriteHeader(400);
      done(nullptr);
      return;
    }
    // content_length keeps the declared, compressed size.
    ex->req->body = std::move(*body);
  }
  next(ex, std::move(done));
}

}  // namespace platform::chain
