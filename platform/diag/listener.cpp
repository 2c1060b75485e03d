#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/diag/diag.h"
#include "platform/exec/worker_pool.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace platform::diag {
namespace {

// An operator's port sees a scraper, a health checker and a person at
// most; the bound keeps a flood of connections from taking the process's
// descriptors.
constexpr size_t kMaxConnections = 512;
// Diagnostics requests are a few hundred bytes: a client that takes longer
// than this to send one is stalling, and an idle connection is closed too.
constexpr std::chrono::seconds kReadTimeout{10};
// Long enough for the largest page (a trace of 8 MiB) on a slow link.
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxHeader = 64 << 10;
// Blocking pages of all listeners: how many run at once and how many wait.
constexpr size_t kPageThreads = 4;
constexpr size_t kPageQueue = 16;

exec::WorkerPool& Pages() {
  // Never stopped: a profile may still be running when the process ends.
  static auto* pool = new exec::WorkerPool("diag-pages", kPageThreads, kPageQueue);
  return *pool;
}

// "1.2.3.4:80" or "[::1]:80" without the port.
std::string HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    return std::string(addr.substr(1, addr.find(']') - 1));
  }
  return std::string(addr.substr(0, addr.rfind(':')));
}

Request ToRequest(const http::Exchange& ex) {
  Request r;
  r.method = ex.req->method;
  r.path = http::CleanPath(ex.req->path);
  r.query = ex.req->raw_query;
  r.remote_ip = HostOf(ex.req->remote_addr);
  r.body = ex.req->body;
  r.ctx = ex.ctx;
  return r;
}

void Answer(http::Exchange& ex, Response out) {
  ex.resp.headers.Set("Content-Type", std::move(out.content_type));
  ex.resp.WriteHeader(out.status);
  ex.resp.Write(out.body);
}

http::Next Entry(Handler handler, bool blocking) {
  if (!blocking) {
    return [handler = std::move(handler)](const http::ExchangePtr& ex, http::Done done) {
      Answer(*ex, handler(ToRequest(*ex)));
      done(nullptr);
    };
  }
  return [handler = std::move(handler)](const http::ExchangePtr& ex, http::Done done) {
    auto job = [handler, ex, done] {
      std::exception_ptr fault;
      try {
        Answer(*ex, handler(ToRequest(*ex)));
      } catch (...) {
        fault = std::current_exception();
      }
      done(fault);
    };
    if (!Pages().Submit(std::move(job))) {
      Answer(*ex, {503, "text/plain; charset=utf-8", "too many diagnostics pages in progress\n"});
      done(nullptr);
    }
  };
}

}  // namespace

bool Request::Wait(std::chrono::milliseconds d) const {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  struct Gone {
    std::mutex mu;
    std::condition_variable cv;
    bool gone = false;
  };
  auto g = std::make_shared<Gone>();
  CancelRegistration wake = ctx->OnCancel([g](const Error&) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->gone = true;
    g->cv.notify_all();
  });
  bool gone;
  {
    std::unique_lock<std::mutex> lock(g->mu);
    gone = g->cv.wait_for(lock, d, [&] { return g->gone; });
  }
  return !gone;
}

struct Listener::State {
  explicit State(http::ServerOptions opts) : server(std::move(opts)) {}
  http::Server server;
  std::thread thread;
  Error err;
  int port = 0;
  std::once_flag stopped;
};

Result<std::shared_ptr<Listener>> Listener::Start(const std::string& host, int64_t port, std::vector<Route> routes) {
  http::ServerOptions opts;
  opts.host = host;
  opts.port = port;
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.io_threads = 1;
  opts.max_body_bytes = kMaxBody;
  opts.max_header_bytes = kMaxHeader;
  opts.max_connections = kMaxConnections;
  auto st = std::make_shared<State>(opts);
  for (auto& r : routes) {
    auto completion = r.blocking ? http::Server::Completion::kMayWait : http::Server::Completion::kInline;
    http::Next entry = Entry(std::move(r.handler), r.blocking);
    for (std::string_view method : http::kRouteMethods) {
      // A path given twice keeps its first route.
      st->server.AddRoute(std::string(method), r.path, entry, completion).IgnoreError();
      if (r.prefix) {
        st->server.AddRoute(std::string(method), r.path + ":page", entry, completion).IgnoreError();
      }
    }
  }
  st->thread = std::thread([s = st.get()] { s->err = s->server.Serve(); });
  st->port = st->server.WaitListening();
  if (st->port == 0) {
    st->thread.join();
    return st->err;
  }
  return std::shared_ptr<Listener>(new Listener(std::move(st)));
}

Listener::~Listener() {
  Stop();
}

int Listener::Port() const {
  return state_->port;
}

void Listener::Stop() {
  std::call_once(state_->stopped, [this] {
    state_->server.Shutdown();
    state_->thread.join();
  });
}

}  // namespace platform::diag
