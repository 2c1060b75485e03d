#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "platform/core/error.h"
#include "platform/http/server_core.h"

// The listening socket of a server and the loop that accepts on it.
namespace platform::http::internal {

// Opens the acceptor on `opts.host`:`opts.port` for the loop of `ex`, and
// the TLS context when certificate or key files are set.
Error Listen(const ServerOptions& opts, LoopExecutor ex, std::optional<boost::asio::ip::tcp::acceptor>* acceptor,
             std::optional<boost::asio::ssl::context>* tls);

// Accepts until the acceptor is closed or the server shuts down, handing
// the connections to the loops in turn and making room for each under the
// connection limit. Leaves core.conns when it ends.
boost::asio::awaitable<void> AcceptLoop(ServerCore& core, boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::ssl::context* tls);

}  // namespace platform::http::internal
