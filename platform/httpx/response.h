#pragma once

#include <exception>
#include <string>

#include "platform/core/context.h"
#include "platform/http/exchange.h"
#include "platform/httpx/json_writer.h"

namespace platform::httpx {

// Logs "marshal json failed, error: %w" and answers 500 with the reason.
void MarshalFailed(const ContextPtr& ctx, http::Response& w, const std::string& reason);

// Writes the JSON text that `write(JsonWriter&)` produces as the body, with
// `status` and Content-Type "application/json; charset=utf-8" (no line feed
// after the text). When the value cannot be written, the partial text is
// dropped, the failure logged and a 500 plain-text answer sent instead.
template <class Fn>
void WriteJson(const ContextPtr& ctx, http::Response& w, int status, Fn&& write) {
  const size_t mark = w.body.size();
  try {
    JsonWriter writer(w.body);
    write(writer);
  } catch (const std::exception& e) {
    w.body.Truncate(mark);
    MarshalFailed(ctx, w, e.what());
    return;
  }
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
}

}  // namespace platform::httpx
