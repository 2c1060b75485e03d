/*
 * Logs a failure to write a JSON answer and replaces the answer with a 500 carrying the reason.
 */
#include "platform/httpx/response.h"

#include "platform/httpx/decoder.h"
#include "platform/log/log.h"

namespace platform::httpx {

void MarshalFailed(const ContextPtr& ctx, http::Response& w, const std::string& reason) {
  logx::Error(ctx, "marshal json failed, error: " + reason);
  WriteError(w, 500, reason);
}

}  // namespace platform::httpx
