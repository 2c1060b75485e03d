#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/http/exchange.h"

namespace platform::http {

struct ServerOptions {
  std::string host;  // empty: every IPv4 address
  int64_t port = 0;  // 0: any free port (see Server::WaitListening)
  // HTTPS when either is set.
  std::string cert_file;
  std::string key_file;
  // Header and body of a request must arrive within read_timeout from its
  // first byte; idle keep-alive connections close after it too. An answer
  // must be written within write_timeout. Zero: no limit.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  size_t io_threads = 1;
  // Bodies declared larger are not read: the request goes on with
  // body_unread set and the connection closes after the answer. A chunked
  // body beyond it is answered 413 by the server.
  uint64_t max_body_bytes = 8 << 20;
  // Request line and headers beyond this are answered 431.
  size_t max_header_bytes = 1 << 20;
  // Open connections at most; zero: no limit. At the limit a new connection
  // takes the place of the one that has waited longest for its client (idle
  // between requests or still sending one), so that clients which connect
  // and stall cannot keep others out; when every connection is busy with a
  // request, the new one is closed at once.
  size_t max_connections = 0;
};

// The answer for paths without a route: a plain 404 page. The server's own
// entry for them unless it is given another, and the innermost one of that.
void NotFoundPage(const ExchangePtr& ex, Done done);

// The error of listening on `address` (host:port) when `port` lies outside
// 0..65535, which the system would otherwise take modulo 65536; else null.
Error CheckListenPort(const std::string& address, int64_t port);

// HTTP/1.1 server. Network I/O runs on `io_threads` threads that never block;
// each request is handed to its route's entry, whose Done may come from any
// thread.
class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();  // shuts down if still serving

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are added before Serve. An entry that always calls Done before
  // it returns (kInline) is not watched for the peer closing while it runs:
  // there would be nothing left to cancel, and the watch costs a reactor
  // operation and its cancellation per request. Its answer is taken when it
  // returns; one that returns before its Done is answered 500.
  enum class Completion { kMayWait, kInline };
  Error AddRoute(std::string method, std::string path, Next entry, Completion completion = Completion::kMayWait);
  // Entry for paths without a route; by default a plain 404 page.
  void SetNotFound(Next entry, Completion completion = Completion::kMayWait);

  // Listens and serves until Shutdown. Returns nullptr after an orderly
  // shutdown finished, else the listen error (port out of range, address in
  // use, unreadable certificate or key).
  Error Serve();

  // Closes the listener at once, closes idle connections, then waits without
  // limit until the requests in flight are answered and Serve is done.
  // Thread-safe; must not be called from a route entry or an I/O thread.
  void Shutdown();

  // Blocks until the listener is open and returns its port, or 0 when Serve
  // failed or the server was shut down first.
  int WaitListening();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
