#include "platform/rest/server.h"

#include <cstdio>

#include "platform/chain/chain.h"
#include "platform/exec/worker_pool.h"
#include "platform/http/readiness.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/log/stat.h"
#include "platform/service/fatal.h"
#include "platform/service/signals.h"

namespace platform::rest {
namespace {

// Threads per route: enough to keep the database pool (64 connections) busy;
// routes have their own pools so a slow peer cannot starve the others.
constexpr size_t kWorkersPerRoute = 64;
constexpr size_t kQueuePerRoute = 8192;

// Runs the route's handler on a worker thread (inline when already on one,
// as under the timeout stage, or when the route has no pool).
http::Next HandlerEntry(http::RouteHandler handler, std::shared_ptr<exec::WorkerPool> pool) {
  return [handler = std::move(handler), pool](const http::ExchangePtr& ex, http::Done done) {
    auto run = [handler, ex, done] {
      std::exception_ptr fault;
      try {
        handler(*ex);
      } catch (...) {
        fault = std::current_exception();
      }
      done(fault);
    };
    if (!pool || exec::WorkerPool::InWorker()) {
      run();
      return;
    }
    if (!pool->Submit(run)) {
      ex->resp.WriteHeader(503);
      done(nullptr);
    }
  };
}

http::Next NotFoundEntry() {
  return [](const http::ExchangePtr& ex, http::Done done) {
    ex->resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    ex->resp.headers.Set("X-Content-Type-Options", "nosniff");
    ex->resp.WriteHeader(404);
    ex->resp.Write("404 page not found\n");
    done(nullptr);
  };
}

}  // namespace

struct Server::Impl {
  RestConf conf;
  std::vector<http::Route> routes;
  std::vector<std::shared_ptr<exec::WorkerPool>> pools;
};

Server::Server(RestConf conf) : impl_(std::make_unique<Impl>()) { impl_->conf = std::move(conf); }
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
  opts.port = static_cast<int>(c.Port);
  opts.cert_file = c.CertFile;
  opts.key_file = c.KeyFile;
  if (c.Timeout > 0) {
    opts.read_timeout = std::chrono::milliseconds(c.Timeout * 4 / 5);
    opts.write_timeout = std::chrono::milliseconds(c.Timeout * 11 / 10);
  }
  opts.io_threads = static_cast<size_t>(logx::IoThreadsFromQuota());
  // Declared bodies above the limit are not read; the body-limit stage
  // answers them. Without a limit, bodies are still bounded by what the
  // form parser keeps in memory.
  opts.max_body_bytes = (c.MaxBytes > 0 && c.Middlewares.MaxBytes) ? static_cast<uint64_t>(c.MaxBytes) : (32u << 20);
  http::Server server(opts);

  chain::ChainOptions chain_opts;
  chain_opts.cpu = [] { return logx::CpuUsage(); };
  chain::ChainShared shared(c, chain_opts);
  Error bind_err;
  for (const auto& route : impl_->routes) {
    std::shared_ptr<exec::WorkerPool> pool;
    chain::Dispatch dispatch;
    if (route.blocking) {
      pool = std::make_shared<exec::WorkerPool>(route.method + " " + route.path, kWorkersPerRoute, kQueuePerRoute);
      impl_->pools.push_back(pool);
      dispatch = [pool](std::function<void()> job) { return pool->Submit(std::move(job)); };
    }
    http::Next entry = chain::BuildChain(c, shared, route, HandlerEntry(route.handler, pool), dispatch);
    auto completion = route.blocking ? http::Server::Completion::kMayWait : http::Server::Completion::kInline;
    if (Error err = server.AddRoute(route.method, route.path, entry, completion)) {
      bind_err = err;
      break;
    }
  }
  server.SetNotFound(chain::BuildNotFoundChain(c, NotFoundEntry()), http::Server::Completion::kInline);

  auto probe = http::AddProbe("rest-" + c.Host + ":" + std::to_string(c.Port));
  service::AddWrapUpHook([probe, &server] {
    probe->MarkNotReady();
    server.Shutdown();
  });
  probe->MarkReady();

  Error err = bind_err ? bind_err : server.Serve();
  if (!err) {
    service::WaitForWrapUp();
    return;
  }
  logx::Error(ErrorText(err));
  Stop();
  std::string text = service::DatePrefix() + ErrorText(err) + "\n" + Stack::Capture(1).Format();
  std::fwrite(text.data(), 1, text.size(), stderr);
  service::Exit(2);
}

void Server::Stop() { logx::Close(); }

}  // namespace platform::rest
