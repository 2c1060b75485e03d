#pragma once

#include <memory>

#include "common/result/responsebean.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/httpx/response.h"

namespace result {

// Writes the failure envelope for `err` (code and message chosen from the
// error's root cause) and logs the failure once.
void WriteFailure(const platform::http::Exchange& ex, platform::http::Response& w, const platform::Error& err);

// Answers a request that reached its logic: always HTTP 200 with one
// envelope. Success carries `resp` as data (null when there is none).
template <class T>
void HttpResult(const platform::http::Exchange& ex, platform::http::Response& w, const std::shared_ptr<T>& resp,
                const platform::Error& err) {
  if (!err.ok()) {
    WriteFailure(ex, w, err);
    return;
  }
  const ResponseBean<T> bean{true, 200, "OK", resp.get()};
  platform::httpx::WriteJson(ex.ctx, w, 200, [&](platform::httpx::JsonWriter& j) { WriteJson(j, bean); });
}

}  // namespace result
