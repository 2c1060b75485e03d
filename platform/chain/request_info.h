#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/http/exchange.h"

// What the stages log about a request.
namespace platform::chain {

// The X-Forwarded-For header when present, else the peer address.
std::string ClientAddress(const http::Request& req);
// "(uri - client) " + text: the form of the limit and fault lines.
std::string WithRequestPrefix(const http::Request& req, std::string_view text);
// Request line, headers and the first 1024 bytes of the body the handler read.
std::string DumpRequest(const http::Exchange& ex);
// The status the client gets: an escaped exception counts as 500.
int FinalStatus(const http::Exchange& ex, const std::exception_ptr& err);
// Reason phrase of a status code ("Service Unavailable"), empty if unknown.
std::string_view StatusText(int code);
// The text of an escaped exception.
std::string ExceptionText(const std::exception_ptr& err);

inline constexpr size_t kDumpBodyLimit = 1024;

}  // namespace platform::chain
