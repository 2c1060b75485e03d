#include "platform/rest/server.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <new>

#include "platform/chain/chain.h"
#include "platform/exec/worker_pool.h"
#include "platform/fiber/fiber.h"
#include "platform/http/readiness.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/service/fatal.h"
#include "platform/service/signals.h"
#include "platform/sysinfo/cpu.h"

namespace platform::rest {
namespace {

// Handlers of routes that wait for the database or a peer run on fibers of
// the I/O loop that read the request: a wait suspends the fiber and the loop
// goes on serving, so a waiting request costs a fiber's stack pages, not a
// thread. A route runs as many at once as its concurrency limit lets through
// (the limit stage answers 503 beyond it); without a limit, at most
// kFibersWithoutLimit, later requests queue, and a full queue answers 503.
// What must block a thread (opening a database connection resolves the host
// name) runs on the route's worker pool, bounded on its own; the database
// pool opens at most as many connections at once.
constexpr size_t kFibersWithoutLimit = 10000;
constexpr size_t kQueuePerRoute = 8192;
constexpr size_t kBlockingThreadsPerRoute = 64;

class RouteRunner : public std::enable_shared_from_this<RouteRunner> {
 public:
  RouteRunner(const std::string& name, size_t max_running)
      : max_running_(max_running),
        blocking_(std::make_shared<exec::WorkerPool>(name, kBlockingThreadsPerRoute, kBlockingThreadsPerRoute)) {}

  bool Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (running_ >= max_running_) {
        if (queue_.size() >= kQueuePerRoute) {
          return false;
        }
        queue_.push_back(std::move(job));
        return true;
      }
      ++running_;
    }
    // Off an event loop (never so in the server) there is nothing to yield to.
    if (!fiber::ThreadBound()) {
      RunFrom(std::move(job));
      return true;
    }
    try {
      fiber::Spawn([self = shared_from_this(), job = std::move(job)]() mutable { self->RunFrom(std::move(job)); },
                   blocking_);
    } catch (const std::bad_alloc&) {
      // No stack could be mapped (memory or the process's map count ran
      // out): this request is refused, the process goes on.
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
      return false;
    }
    return true;
  }

 private:
  // Runs `job`, then the queued ones, on the same fiber.
  void RunFrom(std::function<void()> job) {
    for (;;) {
      job();
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  const size_t max_running_;
  const std::shared_ptr<exec::WorkerPool> blocking_;
  std::mutex mu_;
  size_t running_ = 0;
  std::deque<std::function<void()>> queue_;
};

// The route's handler, where the chain ends; a blocking route's chain has
// already moved it onto a fiber.
http::Next HandlerEntry(http::RouteHandler handler) {
  return [handler = std::move(handler)](const http::ExchangePtr& ex, http::Done done) {
    std::exception_ptr fault;
    try {
      handler(*ex);
    } catch (...) {
      fault = std::current_exception();
    }
    done(fault);
  };
}

}  // namespace

struct Server::Impl {
  RestConf conf;
  std::vector<http::Route> routes;
  std::vector<std::shared_ptr<RouteRunner>> runners;
};

Server::Server(RestConf conf) : impl_(std::make_unique<Impl>()) {
  impl_->conf = std::move(conf);
}
Server::~Server() = default;

std::unique_ptr<Server> Server::MustNewServer(RestConf conf) {
  MustSetUp(conf);
  return std::unique_ptr<Server>(new Server(std::move(conf)));
}

void Server::AddRoutes(std::vector<http::Route> routes) {
  for (auto& r : routes) impl_->routes.push_back(std::move(r));
}

void Server::Start() {
  const RestConf& c = impl_->conf;
  http::ServerOptions opts;
  opts.host = c.Host;
  opts.port = c.Port;
  opts.cert_file = c.CertFile;
  opts.key_file = c.KeyFile;
  if (c.Timeout > 0) {
    opts.read_timeout = std::chrono::milliseconds(c.Timeout * 4 / 5);
    opts.write_timeout = std::chrono::milliseconds(c.Timeout * 11 / 10);
  }
  opts.io_threads = static_cast<size_t>(sysinfo::IoThreadsFromQuota());
  // Declared bodies above the limit are not read; the body-limit stage
  // answers them. Without a limit, bodies are still bounded by what the
  // form parser keeps in memory.
  opts.max_body_bytes = (c.MaxBytes > 0 && c.Middlewares.MaxBytes) ? static_cast<uint64_t>(c.MaxBytes) : (32u << 20);
  http::Server server(opts);

  chain::ChainOptions chain_opts;
  chain_opts.cpu = [] { return sysinfo::CpuUsage(); };
  chain::ChainShared shared(c, chain_opts);
  Error bind_err;
  for (const auto& route : impl_->routes) {
    chain::Dispatch dispatch;
    if (route.blocking) {
      const bool limited = c.Middlewares.MaxConns && c.MaxConns > 0;
      auto runner = std::make_shared<RouteRunner>(route.method + " " + route.path,
                                                  limited ? static_cast<size_t>(c.MaxConns) : kFibersWithoutLimit);
      impl_->runners.push_back(runner);
      dispatch = [runner](std::function<void()> job) { return runner->Submit(std::move(job)); };
    }
    http::Next entry = chain::BuildChain(c, shared, route, HandlerEntry(route.handler), dispatch);
    auto completion = route.blocking ? http::Server::Completion::kMayWait : http::Server::Completion::kInline;
    if (Error err = server.AddRoute(route.method, route.path, entry, completion); !err.ok()) {
      bind_err = err;
      break;
    }
  }
  server.SetNotFound(chain::BuildNotFoundChain(c, http::NotFoundPage), http::Server::Completion::kInline);

  auto probe = http::AddProbe("rest-" + c.Host + ":" + std::to_string(c.Port));
  service::AddWrapUpHook([probe, &server] {
    probe->MarkNotReady();
    server.Shutdown();
  });
  probe->MarkReady();

  Error err = bind_err.ok() ? server.Serve() : bind_err;
  if (err.ok()) {
    service::WaitForWrapUp();
    return;
  }
  logx::Error(ErrorText(err));
  Stop();
  std::string text = service::DatePrefix() + ErrorText(err) + "\n" + Stack::Capture(1).Format();
  std::fwrite(text.data(), 1, text.size(), stderr);
  service::Exit(2);
}

void Server::Stop() {
  service::PrepareToEnd();
}

}  // namespace platform::rest
