#include "platform/http/listener.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/file.h"
#include "platform/http/connection.h"
#include "platform/log/log.h"

namespace platform::http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Both files are read before the context is built, so a missing file fails without touching *tls;
// a bad certificate or key returns an error with *tls already set.
Error LoadTls(const ServerOptions& opts, std::optional<asio::ssl::context>* tls) {
  Result<std::string> cert = ReadFile(opts.cert_file);
  if (!cert.ok()) {
    return cert.error();
  }
  Result<std::string> key = ReadFile(opts.key_file);
  if (!key.ok()) {
    return key.error();
  }
  // Only TLS 1.2 and later remain: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off.
  tls->emplace(asio::ssl::context::tls_server);
  (*tls)->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  error_code ec;
  (*tls)->use_certificate_chain(asio::buffer(cert.value()), ec);
  if (ec) {
    return NewError("tls: certificate " + opts.cert_file + ": " + ec.message());
  }
  (*tls)->use_private_key(asio::buffer(key.value()), asio::ssl::context::pem, ec);
  if (ec) {
    return NewError("tls: private key " + opts.key_file + ": " + ec.message());
  }
  return OkError();
}

}  // namespace

Error Listen(const ServerOptions& opts, LoopExecutor ex, std::optional<tcp::acceptor>* acceptor,
             std::optional<asio::ssl::context>* tls) {
  std::string address = (opts.host.empty() ? "0.0.0.0" : opts.host) + ":" + std::to_string(opts.port);
  if (Error err = CheckListenPort(address, opts.port); !err.ok()) {
    return err;
  }
  // Either file alone turns TLS on, and both are then read.
  if (!opts.cert_file.empty() || !opts.key_file.empty()) {
    if (Error err = LoadTls(opts, tls); !err.ok()) {
      return err;
    }
  }
  error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(opts.host.empty() ? "0.0.0.0" : opts.host, std::to_string(opts.port),
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return NewError("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
  }
  // Only the first resolved endpoint is used.
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor->emplace(ex);
  (*acceptor)->open(ep.protocol(), ec);
  if (!ec) {
    (*acceptor)->set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    (*acceptor)->bind(ep, ec);
  }
  if (!ec) {
    (*acceptor)->listen(asio::socket_base::max_listen_connections, ec);
  }
  // Each step runs only if the previous one succeeded; resetting drops the half-opened acceptor so
  // the caller is left with none.
  if (ec) {
    acceptor->reset();
    return NewError("listen tcp " + address + ": bind: " + ec.message());
  }
  return OkError();
}

asio::awaitable<void> AcceptLoop(ServerCore& core, tcp::acceptor& acceptor, asio::ssl::context* tls) {
  std::chrono::milliseconds backoff{0};
  size_t next_loop = 0;
  for (;;) {
    // Round-robin: with 3 loops, connections go to loops 0, 1, 2, 0 and so on. The socket is made
    // on its loop's executor before accepting, so the connection already lives on that loop.
    LoopExecutor ex = core.loops[next_loop++ % core.loops.size()]->get_executor();
    tcp::socket sock(ex);
    error_code ec;
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (core.shutting.load() || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logx::Error("http: accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer wait(acceptor.get_executor(), backoff);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A successful accept resets the backoff; repeated errors wait 5, 10, 20 … 640 ms, then 1000
    // ms each time.
    backoff = std::chrono::milliseconds(0);
    std::shared_ptr<ConnBase> victim;
    if (!core.conns.MakeRoom(&victim)) {
      continue;  // closes the socket
    }
    // The victim is closed by a task posted to its own executor, the loop that owns its state, not
    // from the accept loop's thread.
    if (victim) {
      asio::post(victim->Executor(), [victim] { victim->CloseIfWaiting(); });
    }
    StartConnection(core, ex, std::move(sock), tls);
  }
  core.Leave(nullptr);
}

}  // namespace platform::http::internal
