#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/http/exchange.h"

// What the stages log about a request.
namespace platform::chain {

// Request texts in log lines (URI, client address, User-Agent) are clipped
// to kQuoteBytes each: headers may take up to a megabyte.

// The X-Forwarded-For header when present, else the peer address.
std::string ClientAddress(const http::Request& req);
// "(uri - client) " + text: the form of the limit and fault lines.
std::string WithRequestPrefix(const http::Request& req, std::string_view text);
// Request line and headers (at most kDumpHeadLimit bytes of them, "..." when
// cut) and the first kDumpBodyLimit bytes of the body the handler read. The
// values of headers that carry credentials are written as kRedacted.
std::string DumpRequest(const http::Exchange& ex);
// Whether a header's value is a credential: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, and any name holding "token",
// "secret", "password" or "api-key" (also spelt "api_key" or "apikey"),
// ignoring case.
bool SensitiveHeader(std::string_view name);
// The status the client gets: an escaped exception counts as 500.
int FinalStatus(const http::Exchange& ex, const std::exception_ptr& err);
// Reason phrase of a status code ("Service Unavailable"), empty if unknown.
std::string_view StatusText(int code);

inline constexpr size_t kDumpBodyLimit = 1024;
inline constexpr size_t kDumpHeadLimit = 8192;
inline constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace platform::chain
