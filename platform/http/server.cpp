/*
 * Runs the HTTP server: a fixed set of single-threaded I/O loops, one accept coroutine on the
 * first loop, and a state machine (kNew, kServing, kDone) guarded by mu and cv that Serve,
 * Shutdown and WaitListening share. Serve listens, publishes the port, keeps every loop alive with
 * work guards and runs loop 0 on the caller's thread and the rest on their own threads. Shutdown
 * closes the acceptor and idle connections; the loops stop once Leave sees the connection table
 * report its last member gone while shutting.
 */
#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/text.h"
#include "platform/fiber/fiber.h"
#include "platform/http/connection.h"
#include "platform/http/delayed_calls.h"
#include "platform/http/listener.h"
#include "platform/http/server_core.h"
#include "platform/log/log.h"

namespace platform::http {
namespace internal {
namespace {

// One thread runs each loop: the concurrency hint lets the loop skip the
// locking that several threads on one loop would need.
std::vector<std::unique_ptr<boost::asio::io_context>> MakeLoops(size_t n) {
  std::vector<std::unique_ptr<boost::asio::io_context>> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  return out;
}

}  // namespace

// At least one loop is made even when io_threads is 0, since accept_ex and Serve use
// loops.front().
ServerCore::ServerCore(ServerOptions o)
    : opts(std::move(o)), loops(MakeLoops(std::max<size_t>(1, opts.io_threads))), conns(opts.max_connections) {}

// Stopping every loop is what lets Serve's RunIo calls return despite the work guards; it happens
// only when conns.Leave reports true during shutdown.
void ServerCore::Leave(ConnBase* conn) {
  if (conns.Leave(conn) && shutting.load()) {
    for (auto& loop : loops) {
      loop->stop();
    }
  }
}

}  // namespace internal

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::LoopExecutor;

struct Server::Impl : internal::ServerCore {
  explicit Impl(ServerOptions o) : ServerCore(std::move(o)), accept_ex(loops.front()->get_executor()) {}

  enum class State { kNew, kServing, kDone };

  LoopExecutor accept_ex;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;

  std::mutex mu;
  std::condition_variable cv;
  State state = State::kNew;
  int port = 0;

  Error Serve();
  void Shutdown();
  void RunIo(asio::io_context& loop);
};

// Since the first status written wins, a status already set by an earlier stage stays; completion
// passes no exception.
void NotFoundPage(const ExchangePtr& ex, Done done) {
  ex->resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  ex->resp.headers.Set("X-Content-Type-Options", "nosniff");
  ex->resp.WriteHeader(404);
  ex->resp.Write("404 page not found\n");
  done(nullptr);
}

// A range check only: port 0 passes, letting the system choose, and WaitListening then reports the
// port actually bound.
Error CheckListenPort(const std::string& address, int64_t port) {
  if (port < 0 || port > 65535) {
    return NewError("listen tcp " + address + ": invalid port");
  }
  return OkError();
}

// Cancellation callbacks of request contexts run on the I/O threads; one
// that throws must not end the server.
void Server::Impl::RunIo(asio::io_context& loop) {
  // Each loop thread binds fibers to its loop and installs its own DelayedCalls for watches; both
  // are undone only when run() returns normally.
  fiber::BindThread(loop.get_executor());
  DelayedCalls delayed_watches(loop.get_executor(), internal::kWatchDelay);
  internal::SetLoopWatches(&delayed_watches);
  // After an exception run() is simply entered again, with the loop's queued work still in place.
  for (;;) {
    try {
      loop.run();
      internal::SetLoopWatches(nullptr);
      fiber::UnbindThread();
      return;
    } catch (...) {
      logx::Error("http: escaped from an I/O handler: " + ExceptionText(std::current_exception()));
    }
  }
}

Error Server::Impl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // A Shutdown before Serve leaves kDone, so Serve returns at once without listening.
    if (state == State::kDone) {
      return OkError();
    }
  }
  // Listening runs outside mu, and the state is checked again afterwards in case Shutdown ran
  // meanwhile.
  Error err = internal::Listen(opts, accept_ex, &acceptor, &tls);
  std::unique_lock<std::mutex> lock(mu);
  if (!err.ok() || state == State::kDone) {
    state = State::kDone;
    cv.notify_all();
    return err;
  }
  // The port is read from the bound socket, so a configured port 0 reports the one chosen.
  port = acceptor->local_endpoint().port();
  state = State::kServing;
  conns.StartAccepting();
  cv.notify_all();
  lock.unlock();

  // The guards keep run() from returning when a loop has nothing queued; they are held until Serve
  // returns, so the loops end only through stop() in Leave.
  std::vector<asio::executor_work_guard<LoopExecutor>> guards;
  for (auto& loop : loops) {
    guards.push_back(asio::make_work_guard(*loop));
  }
  asio::co_spawn(accept_ex, internal::AcceptLoop(*this, *acceptor, tls ? &*tls : nullptr),
                 [](std::exception_ptr fault) {
                   if (fault) {
                     logx::Error("http: accept loop failed: " + ExceptionText(fault));
                   }
                 });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([this, i] { RunIo(*loops[i]); });
  }
  RunIo(*loops.front());
  for (auto& t : threads) {
    t.join();
  }
  lock.lock();
  state = State::kDone;
  cv.notify_all();
  return OkError();
}

void Server::Impl::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(mu);
    // Not serving yet, or already done: marking kDone is enough, and a later Serve returns without
    // listening.
    if (state != State::kServing) {
      state = State::kDone;
      cv.notify_all();
      return;
    }
    // A second caller waits for the first shutdown to finish instead of repeating it.
    if (shutting.exchange(true)) {
      cv.wait(lock, [&] { return state == State::kDone; });
      return;
    }
  }
  // The acceptor belongs to the accept loop, so it is closed there; the pending accept then
  // completes with an error and AcceptLoop ends.
  asio::post(accept_ex, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  // The last reference to a connection may be dropped here, and its
  // destructor leaves the connection table: the table hands the live ones
  // out and they are posted outside its lock.
  std::vector<std::shared_ptr<internal::ConnBase>> live = conns.Live();
  for (auto& conn : live) {
    asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  }
  live.clear();
  std::unique_lock<std::mutex> lock(mu);
  // Waits until Serve has joined every loop thread and set kDone.
  cv.wait(lock, [&] { return state == State::kDone; });
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// Destroying a serving Server shuts it down and waits until Serve has ended.
Server::~Server() {
  Shutdown();
}

Error Server::AddRoute(std::string method, std::string path, Next entry, Completion completion) {
  return impl_->router.Add(method, path, internal::RouteEntry{std::move(entry), completion});
}

void Server::SetNotFound(Next entry, Completion completion) {
  impl_->not_found = internal::RouteEntry{std::move(entry), completion};
}

Error Server::Serve() {
  return impl_->Serve();
}

void Server::Shutdown() {
  impl_->Shutdown();
}

int Server::WaitListening() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->state != Impl::State::kNew; });
  // 0 means Serve failed to listen or the server was shut down before listening.
  return impl_->state == Impl::State::kServing ? impl_->port : 0;
}

}  // namespace platform::http
