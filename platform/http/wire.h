#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/exchange.h"

// The HTTP/1.1 text a connection reads and writes around the parser: the
// request target and the head of an answer.
namespace platform::http::internal {

// What a connection writes: built from the exchange's Response or by the
// server itself for protocol errors.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};

// An answer of the server's own; a non-empty body is plain text.
Answer PlainAnswer(int status, std::string body);

// The code a status line carries: three digits; a handler's code outside
// them is a fault.
inline int WireStatus(int status) {
  return status >= 100 && status <= 999 ? status : 500;
}

// Answers that carry no body whatever their handler wrote (`status` as
// WireStatus gives it).
inline bool Bodiless(int status) {
  return status < 200 || status == 204 || status == 304;
}

// Splits an origin-form or absolute-form target into the decoded path and
// the raw query. False for targets a server cannot route.
bool SplitTarget(std::string_view target, Request* req);

// The Date header's value for now. The text changes once a second: each
// thread formats it once a second.
const std::string& HttpDate();

// Appends the status line and header block of `a` to `out`, with the
// status of WireStatus. The framing
// headers are the server's own: a handler's Content-Length,
// Transfer-Encoding and Connection are dropped ("Connection: close" from a
// handler only ends the keep-alive). Returns whether the connection stays
// open.
bool AppendHead(std::string& out, const Answer& a, int version, bool keep_alive, bool bodiless);

}  // namespace platform::http::internal
