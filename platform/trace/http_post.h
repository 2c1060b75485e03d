#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/core/error.h"

// A blocking HTTP POST for the collectors and report URLs that background
// threads send to.
namespace platform::trace {

// The status line of an HTTP answer.
struct HttpAnswer {
  long code = 0;
  std::string reason;  // e.g. "Service Unavailable"
};
// POSTs `body` and returns the answer's status; only transport failures are
// errors. Bounded by `timeout`.
Result<HttpAnswer> HttpPostRaw(const std::string& url, const std::string& body, const std::string& content_type,
                               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);
// As HttpPostRaw, with an answer outside 2xx as an error.
Error HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);

}  // namespace platform::trace
