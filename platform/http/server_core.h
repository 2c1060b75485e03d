#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "platform/http/connections.h"
#include "platform/http/exchange.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

// What a server's listener and connections share: the options, the routes,
// the loops and the table of open connections.
namespace platform::http::internal {

// Each I/O thread runs its own loop and owns the connections it accepted
// for; a connection's handlers thus never run concurrently, without a strand.
using LoopExecutor = boost::asio::io_context::executor_type;

struct RouteEntry {
  Next next;
  Server::Completion completion = Server::Completion::kMayWait;
};

struct ServerCore {
  explicit ServerCore(ServerOptions o);

  // Called by each connection as it ends and by the accept loop as it
  // stops: once the last of them has left a shutting server, the loops stop.
  void Leave(ConnBase* conn);

  const ServerOptions opts;
  Router<RouteEntry> router;
  RouteEntry not_found{NotFoundPage, Server::Completion::kInline};
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::atomic<bool> shutting{false};
  ConnectionTable conns;
};

}  // namespace platform::http::internal
