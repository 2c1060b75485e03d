#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>

#include "platform/http/delayed_calls.h"
#include "platform/http/server_core.h"

// One client connection: reads requests, dispatches each to its route's
// entry, writes the answers, until either side ends it.
namespace platform::http::internal {

// The client of a request that may wait is watched for going away (to cancel
// the work done for it) once the request has lasted this long: arming a
// watch costs a system call, which most requests end before needing.
inline constexpr auto kWatchDelay = std::chrono::milliseconds(50);

// The delayed watches of the loop the calling thread runs; null when it stops
// (requests are then watched at once).
void SetLoopWatches(DelayedCalls* watches);

// Serves `sock`, accepted for the loop of `ex`, over TLS when `tls` is set.
// The connection is counted in core.conns until it ends.
void StartConnection(ServerCore& core, LoopExecutor ex, boost::asio::ip::tcp::socket sock,
                     boost::asio::ssl::context* tls);

}  // namespace platform::http::internal
