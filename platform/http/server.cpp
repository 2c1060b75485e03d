#include "platform/http/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/core/text.h"
#include "platform/fiber/fiber.h"
#include "platform/http/delayed_calls.h"
#include "platform/http/router.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each I/O thread runs its own loop and owns the connections it accepted
// for; a connection's handlers thus never run concurrently, without a strand.
using LoopExecutor = asio::io_context::executor_type;

// The client of a request that may wait is watched for going away (to cancel
// the work done for it) once the request has lasted this long: arming a
// watch costs a system call, which most requests end before needing.
constexpr auto kWatchDelay = std::chrono::milliseconds(50);
// The delayed watches of the loop this thread runs.
thread_local DelayedCalls* tl_delayed_watches = nullptr;

// Bytes discarded after an early answer so that the close does not turn into
// a reset that destroys the answer in the client's receive buffer.
constexpr size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};

void NotFoundPage(const ExchangePtr& ex, Done done) {
  ex->resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  ex->resp.headers.Set("X-Content-Type-Options", "nosniff");
  ex->resp.WriteHeader(404);
  ex->resp.Write("404 page not found\n");
  done(nullptr);
}

std::string ExceptionText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) {
      return std::nullopt;
    }
    int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits an origin-form or absolute-form target into the decoded path and
// the raw query. False for targets a server cannot route.
bool SplitTarget(std::string_view target, Request* req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      req->raw_query = std::string(target.substr(1));
      req->path = "/";
      return true;
    }
  }
  if (target.empty() || target.front() != '/') {
    return false;
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    req->raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = PercentDecode(target);
  if (!path) {
    return false;
  }
  req->path = std::move(*path);
  return true;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

// The text changes once a second: each I/O thread formats it once a second.
const std::string& HttpDate() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    formatted_at = now;
  }
  return text;
}

// Header text travels verbatim; line breaks would split the header block.
void AppendHeaderSafe(std::string& out, std::string_view v) {
  if (std::memchr(v.data(), '\r', v.size()) == nullptr && std::memchr(v.data(), '\n', v.size()) == nullptr) {
    out.append(v);
    return;
  }
  for (char c : v) {
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

Error ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return NewError("open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return nullptr;
}

// The header store keeps each field name and value under 64 KiB and throws
// past that, out of the read operation, whatever the header limit allows:
// such a field is refused as an oversized head instead.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    constexpr size_t kLargestStored = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kLargestStored || value.size() > kLargestStored) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

struct Outcome {
  std::exception_ptr fault;
};

// What the connection writes: built from the exchange's Response or by the
// server itself for protocol errors.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};

// Headers of a handler's answer that the server handles itself: the framing
// ones it writes on its own, Date it supplies when missing.
enum class Framing { kNone, kLength, kConnection, kDate };

Framing FramingOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualFold(name, "Date") ? Framing::kDate : Framing::kNone;
    case 10:
      return EqualFold(name, "Connection") ? Framing::kConnection : Framing::kNone;
    case 14:
      return EqualFold(name, "Content-Length") ? Framing::kLength : Framing::kNone;
    case 17:
      return EqualFold(name, "Transfer-Encoding") ? Framing::kLength : Framing::kNone;
    default:
      return Framing::kNone;
  }
}

// Appends the status line and header block of `a` to `out`. The framing
// headers are the server's own: a handler's Content-Length,
// Transfer-Encoding and Connection are dropped ("Connection: close" from a
// handler only ends the keep-alive). Returns whether the connection stays
// open.
bool AppendHead(std::string& out, const Answer& a, int version, bool keep_alive, bool bodiless) {
  using namespace std::string_view_literals;
  out.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  // A status line holds three digits; a handler's code outside them is a fault.
  int status = a.status >= 100 && a.status <= 999 ? a.status : 500;
  char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out.append("status code "sv).append(std::to_string(status));
  } else {
    auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n"sv);
  bool has_date = false;
  for (const auto& [name, value] : a.headers) {
    switch (FramingOf(name)) {
      case Framing::kLength:
        continue;
      case Framing::kConnection:
        keep_alive = keep_alive && !EqualFold(value, "close");
        continue;
      case Framing::kDate:
        has_date = true;
        break;
      case Framing::kNone:
        break;
    }
    AppendHeaderSafe(out, name);
    out.append(": "sv);
    AppendHeaderSafe(out, value);
    out.append("\r\n"sv);
  }
  if (!has_date) {
    out.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
  }
  if (!bodiless) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, a.body.size()).ptr;
    out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  if (version == 10 && keep_alive) {
    out.append("Connection: keep-alive\r\n"sv);
  } else if (version != 10 && !keep_alive) {
    out.append("Connection: close\r\n"sv);
  }
  out.append("\r\n"sv);
  return keep_alive;
}

}  // namespace

namespace detail {
class ConnBase {
 public:
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();

  virtual ~ConnBase() = default;
  virtual boost::asio::io_context::executor_type Executor() const = 0;
  // Posted by Shutdown: closes the connection if it waits for a request.
  virtual void CloseIfIdle() = 0;
  // Posted when a new connection takes this one's place: closes it unless a
  // request arrived meanwhile.
  virtual void CloseIfWaiting() = 0;

  // Since when the connection waits for its client to send a request or the
  // rest of one (ticks of Clock); kBusy while a request is handled or
  // answered. Written on the connection's loop, read by the accept loop.
  std::atomic<Clock::rep> waiting_since{kBusy};
  bool displaced = false;  // chosen to make room; guarded by Server::Impl::conns_mu

 protected:
  void MarkWaiting() { waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void MarkBusy() { waiting_since.store(kBusy, std::memory_order_relaxed); }
};
}  // namespace detail
using detail::ConnBase;

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        loops(MakeLoops(std::max<size_t>(1, opts.io_threads))),
        accept_ex(loops.front()->get_executor()) {}

  // One thread runs each loop: the concurrency hint lets the loop skip the
  // locking that several threads on one loop would need.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  enum class State { kNew, kServing, kDone };

  struct Entry {
    Next next;
    Server::Completion completion = Server::Completion::kMayWait;
  };

  ServerOptions opts;
  Router<Entry> router;
  Entry not_found{NotFoundPage, Server::Completion::kInline};

  std::vector<std::unique_ptr<asio::io_context>> loops;
  LoopExecutor accept_ex;
  size_t next_loop = 0;  // round robin of new connections, on the accept loop
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;

  std::mutex mu;
  std::condition_variable cv;
  State state = State::kNew;
  int port = 0;
  std::atomic<bool> shutting{false};

  std::mutex conns_mu;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  size_t active = 0;      // the accept loop plus the live connections
  size_t displacing = 0;  // connections displaced that have not left yet

  Error Serve();
  Error Listen();
  void Shutdown();
  asio::awaitable<void> AcceptLoop();
  template <class Conn>
  void Launch(std::shared_ptr<Conn> conn);
  void Leave(ConnBase* conn);
  bool MakeRoom();
  void KeepDisplaced(ConnBase* conn);
  void RunIo(asio::io_context& loop);
};

namespace detail {

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Args>
  Conn(Server::Impl* srv, LoopExecutor ex, std::string remote, Args&&... args)
      : srv_(srv), ex_(ex), stream_(std::forward<Args>(args)...), timer_(ex), remote_(std::move(remote)) {
    MarkWaiting();
  }

  ~Conn() override { srv_->Leave(this); }

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    if constexpr (kTls<Stream>) {
      Arm(srv_->opts.read_timeout);
      error_code ec;
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        Close();
        co_return;
      }
    }
    for (;;) {
      if (!co_await WaitForRequest()) {
        break;
      }
      if (!co_await ServeRequest()) {
        break;
      }
    }
  }

  LoopExecutor Executor() const override { return ex_; }

  void CloseIfIdle() override {
    // A request already in the socket buffer arrived before the shutdown, but
    // its wake-up may still be queued behind this call: it is served, not cut.
    // The idle read is cancelled rather than the socket closed: one that
    // already took the first bytes of a request completes with them.
    error_code ec;
    if (idle_ && Socket().available(ec) == 0) {
      Socket().cancel(ec);
    }
  }

  void CloseIfWaiting() override {
    if (waiting_since.load(std::memory_order_relaxed) == kBusy) {
      srv_->KeepDisplaced(this);
      return;
    }
    Close();
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  void Close() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  // One timer per connection acts as the watchdog of whatever the connection
  // waits for; arming again replaces the previous deadline. Arming only
  // moves the deadline: the timer wakes at the time it was set for and then
  // closes the connection or sleeps on until the newer deadline, so that a
  // request costs no timer operation. An earlier deadline resets the timer.
  void Arm(std::chrono::milliseconds d) {
    if (d.count() <= 0) {
      Disarm();
      return;
    }
    deadline_ = Clock::now() + d;
    if (!timer_waiting_ || deadline_ < timer_expiry_) {
      WaitForDeadline();
    }
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void WaitForDeadline() {
    timer_expiry_ = deadline_;
    timer_waiting_ = true;
    timer_.expires_at(deadline_);  // a wait still pending ends with operation_aborted
    timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) {
        return;
      }
      self->timer_waiting_ = false;
      if (self->deadline_ == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() >= self->deadline_) {
        self->Close();
      } else {
        self->WaitForDeadline();
      }
    });
  }

  // Waits for the next request while holding no heap buffer: its first
  // bytes land in the connection's small first_ array. A read rather than a
  // readiness wait, because the reactor queues a read without re-arming the
  // descriptor (one epoll_ctl less per request).
  // Over TLS the record layer may already hold the next request, so the
  // read starts at once.
  asio::awaitable<bool> WaitForRequest() {
    MarkWaiting();
    if (buf_ && buf_->size() > 0) {
      co_return true;
    }
    buf_.reset();
    if (srv_->shutting.load()) {
      co_return false;
    }
    idle_ = true;
    Arm(srv_->opts.read_timeout);
    if constexpr (!kTls<Stream>) {
      error_code ec;
      size_t n = co_await Socket().async_read_some(asio::buffer(first_), asio::redirect_error(asio::use_awaitable, ec));
      idle_ = false;
      if (ec || n == 0) {
        co_return false;
      }
      NewReadBuffer();
      asio::buffer_copy(buf_->prepare(n), asio::buffer(first_.data(), n));
      buf_->commit(n);
      Arm(srv_->opts.read_timeout);
    }
    co_return true;
  }

  void NewReadBuffer() { buf_ = std::make_unique<beast::flat_buffer>(srv_->opts.max_header_bytes + (64 << 10)); }

  // Reads, dispatches and answers one request. False: close the connection.
  asio::awaitable<bool> ServeRequest() {
    auto first_byte = Clock::now();
    const auto& opts = srv_->opts;
    if (!buf_) {
      NewReadBuffer();
    }
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // Declared lengths are judged below (an oversized body is left unread,
    // not refused); the limit then bounds what is actually read.
    parser->body_limit(boost::none);

    error_code ec;
    co_await bhttp::async_read_header(stream_, *buf_, *parser, asio::redirect_error(asio::use_awaitable, ec));
    idle_ = false;
    if (ec) {
      co_return co_await RejectRead(ec);
    }
    // A transfer coding that does not end in chunked leaves the body length
    // unknown: reading on would take the body for the next request.
    if (parser->get().count(bhttp::field::transfer_encoding) != 0 && !parser->chunked()) {
      Answer bad = PlainError(400, "400 Bad Request");
      co_return co_await WriteAndClose(bad);
    }

    auto req = std::make_shared<Request>();
    const auto& head = parser->get();
    req->method = std::string(head.method_string());
    req->uri = std::string(head.target());
    req->version = head.version() == 10 ? 10 : 11;
    req->remote_addr = remote_;
    req->tls = kTls<Stream>;
    req->headers.Reserve(std::distance(head.begin(), head.end()));
    for (const auto& field : head) {
      req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (!SplitTarget(head.target(), req.get())) {
      Answer bad = PlainError(400, "400 Bad Request");
      co_return co_await WriteAndClose(bad);
    }
    bool keep_alive = parser->keep_alive();
    if (!parser->chunked() && parser->content_length()) {
      req->content_length = *parser->content_length();
    }

    if (req->content_length && *req->content_length > opts.max_body_bytes) {
      req->body_unread = true;
      keep_alive = false;
    } else if (!parser->is_done()) {
      parser->body_limit(opts.max_body_bytes);
      if (head.version() == 11 && EqualFold(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          co_return false;
        }
      }
      if (req->content_length && *req->content_length > 16384) {
        buf_->reserve(std::min<size_t>(*req->content_length, 64 << 10));
      }
      co_await bhttp::async_read(stream_, *buf_, *parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return co_await RejectRead(ec);
      }
      req->body = std::move(parser->get().body());
    }
    Disarm();
    MarkBusy();
    parser.reset();
    if (buf_->size() == 0) {
      buf_.reset();
    }

    auto ex = std::make_shared<Exchange>();
    ex->req = req;
    ex->start = first_byte;
    // Room for the few headers an answer usually has (trace, content type),
    // so that they do not grow the list one by one.
    ex->resp.headers.Reserve(4);
    auto lookup = srv_->router.Find(req->method, req->path);
    using O = Router<Server::Impl::Entry>::Outcome;
    if (lookup.outcome == O::kMethodNotAllowed) {
      Answer a;
      a.status = 405;
      a.headers.emplace_back("Allow", lookup.allow);
      co_return co_await Write(a, *req, keep_alive);
    }
    const Server::Impl::Entry* entry = &srv_->not_found;
    if (lookup.outcome == O::kFound) {
      entry = lookup.value;
      req->route_method = req->method;
      req->route_path = std::move(lookup.pattern);
      req->params = std::move(lookup.params);
    }
    std::tie(ex->ctx, ex->cancel) = Context::Background()->WithCancel();

    bool watch = entry->completion == Server::Completion::kMayWait;
    if (watch) {
      WatchLater(ex);
    }
    Outcome out = co_await Invoke(entry->next, ex);
    if (watch) {
      StopWatch();
    }
    // Whatever still runs for this request (an abandoned inner task) learns
    // that it is over.
    ex->cancel(CanceledError());

    Answer a;
    if (out.fault) {
      logx::Error(ex->ctx, "http: " + req->method + " " + Clip(req->uri) + ": " + ExceptionText(out.fault));
    }
    if (out.fault && !ex->resp.HeaderWritten()) {
      a.status = 500;
    } else {
      a.status = ex->resp.StatusOr200();
      a.headers = ex->resp.headers.Take();
      a.body = std::move(ex->resp.body);
    }
    co_return co_await Write(a, *req, keep_alive);
  }

  static Answer PlainError(int status, std::string body) {
    Answer a;
    a.status = status;
    if (!body.empty()) {
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    }
    a.body.assign(body);
    return a;
  }

  // A read that failed: protocol errors get an answer, broken or timed-out
  // connections just close.
  asio::awaitable<bool> RejectRead(error_code ec) {
    Answer a;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      a = PlainError(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      a = PlainError(413, "");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      a = PlainError(400, "400 Bad Request");
    } else {
      co_return false;
    }
    co_return co_await WriteAndClose(a);
  }

  asio::awaitable<bool> WriteAndClose(Answer& a) {
    Request req;
    req.version = 11;
    co_await Write(a, req, false);
    co_return false;
  }

  // Calls the route's entry and resumes when its Done arrives, whatever
  // thread that comes from. A second Done is ignored.
  // The initiation is a named object: g++ 12 destroys lambda temporaries
  // inside a co_await expression twice.
  asio::awaitable<Outcome> Invoke(const Next& entry, const ExchangePtr& ex) {
    auto loop = ex_;
    auto initiation = [&entry, ex, loop](auto handler) {
      using Handler = decltype(handler);
      struct Pending {
        std::atomic<bool> fired{false};
        std::optional<Handler> handler;
      };
      auto pending = std::make_shared<Pending>();
      pending->handler.emplace(std::move(handler));
      Done done = [pending, loop](std::exception_ptr fault) {
        if (pending->fired.exchange(true)) {
          return;
        }
        asio::post(loop, [pending, fault] {
          Handler h = std::move(*pending->handler);
          pending->handler.reset();
          std::move(h)(Outcome{fault});
        });
      };
      try {
        entry(ex, done);
      } catch (...) {
        done(std::current_exception());
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  }

  // A watch armed by the loop's delayed calls once the request has lasted
  // kWatchDelay.
  struct LateWatch final : DelayedCalls::Item {
    explicit LateWatch(Conn* c) : conn(c) {}
    void Fire() override { conn->WatchPeer(std::exchange(ex, nullptr)); }
    Conn* conn;
    ExchangePtr ex;
  };

  void WatchLater(const ExchangePtr& ex) {
    if (tl_delayed_watches == nullptr) {
      WatchPeer(ex);
      return;
    }
    late_watch_.ex = ex;
    tl_delayed_watches->Add(late_watch_);
  }

  // While the entry runs, a peer that closes its side cancels the request.
  // Bytes from the peer (a pipelined request, TLS records) end the watch.
  void WatchPeer(const ExchangePtr& ex) {
    watching_ = true;
    Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), ex](error_code ec) {
      if (ec == asio::error::operation_aborted || !self->watching_) {
        return;
      }
      if (!ec) {
        char c;
        ssize_t n = ::recv(self->Socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
          self->watching_ = false;
          return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          self->WatchPeer(ex);
          return;
        }
      }
      self->watching_ = false;
      ex->cancel(CanceledError());
    });
  }

  // Ends the watch, armed or still waiting for its delay.
  void StopWatch() {
    late_watch_.Remove();
    late_watch_.ex.reset();
    if (watching_) {
      watching_ = false;
      error_code ec;
      Socket().cancel(ec);
    }
  }

  // Arguments of coroutines here are references to named objects of the
  // caller for the same reason.
  asio::awaitable<bool> Write(Answer& a, const Request& req, bool keep_alive) {
    MarkBusy();
    if (srv_->shutting.load()) {
      keep_alive = false;
    }
    bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
    head_.clear();
    keep_alive = AppendHead(head_, a, req.version, keep_alive, bodiless);
    bool send_body = !bodiless && req.method != "HEAD" && !a.body.empty();
    // The body's blocks go out as they lie, behind the head, in one gathered
    // write: a large answer is never made contiguous.
    out_.clear();
    out_.emplace_back(head_.data(), head_.size());
    if (send_body) {
      a.body.ForEachPiece([this](std::string_view piece) { out_.emplace_back(piece.data(), piece.size()); });
    }
    Arm(srv_->opts.write_timeout);
    error_code ec;
    // A view of the list: the write keeps its own copy of the sequence.
    co_await asio::async_write(stream_, std::span<const asio::const_buffer>(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
    ShrinkPieces();
    Disarm();
    ShrinkHead();
    if (ec) {
      co_return false;
    }
    if (!keep_alive) {
      co_await Linger();
    }
    co_return keep_alive;
  }

  // Likewise the list of pieces of a typical answer.
  void ShrinkPieces() {
    if (out_.capacity() > 8) {
      decltype(out_)().swap(out_);
    }
  }

  // An idle connection keeps the head buffer of a typical answer, not of an
  // unusually large one.
  void ShrinkHead() {
    if (head_.capacity() > 1024) {
      std::string().swap(head_);
    }
  }

  // After the last answer: stop sending, then read and drop what the client
  // still sends (an unread body) for a short while, so that closing does not
  // reset the connection before the client has read the answer.
  asio::awaitable<void> Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      co_return;
    }
    Arm(kLingerTime);
    auto scratch = std::make_unique<char[]>(4096);
    size_t total = 0;
    while (total < kLingerBytes) {
      size_t n = co_await Socket().async_read_some(asio::buffer(scratch.get(), 4096),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      total += n;
    }
    Disarm();
    Close();
  }

  Server::Impl* srv_;
  LoopExecutor ex_;
  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: nothing is awaited
  Clock::time_point timer_expiry_;
  bool timer_waiting_ = false;
  std::string remote_;
  std::unique_ptr<beast::flat_buffer> buf_;  // only while a request is read or pipelined bytes wait
  // Large enough for a typical API request (a GET with its headers), so
  // that one read usually takes it; small enough to keep idle connections
  // cheap. Longer requests take one read more.
  std::array<char, 256> first_;
  std::string head_;  // status line and headers of the answer being written
  // The head and the body's pieces of the answer being written.
  std::vector<asio::const_buffer> out_;
  bool idle_ = false;
  bool watching_ = false;
  LateWatch late_watch_{this};
};

}  // namespace detail
using detail::Conn;

template <class C>
void Server::Impl::Launch(std::shared_ptr<C> conn) {
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    conns.emplace(conn.get(), conn);
    ++active;
  }
  asio::co_spawn(
      conn->Executor(), [conn]() { return conn->Run(); },
      [](std::exception_ptr fault) {
        if (fault) {
          logx::Error("http: connection failed: " + ExceptionText(fault));
        }
      });
}

void Server::Impl::Leave(ConnBase* conn) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    if (conn) {
      conns.erase(conn);
      if (conn->displaced) {
        --displacing;
      }
    }
    last = --active == 0;
  }
  if (last && shutting.load()) {
    for (auto& loop : loops) {
      loop->stop();
    }
  }
}

// Under the connection limit: true. At it: displaces the connection that has
// waited longest for its client, and false only when every connection is busy
// with a request. The displaced one is closed on its own loop a moment later;
// until then it no longer counts.
bool Server::Impl::MakeRoom() {
  if (opts.max_connections == 0) {
    return true;
  }
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    if (conns.size() - displacing < opts.max_connections) {
      return true;
    }
    ConnBase* oldest = nullptr;
    Clock::rep since = ConnBase::kBusy;
    for (const auto& [conn, weak] : conns) {
      Clock::rep t = conn->waiting_since.load(std::memory_order_relaxed);
      if (!conn->displaced && t < since) {
        since = t;
        oldest = conn;
      }
    }
    if (oldest == nullptr) {
      return false;
    }
    oldest->displaced = true;
    ++displacing;
    victim = conns[oldest].lock();
  }
  // Null: the connection is ending on its own.
  if (victim) {
    asio::post(victim->Executor(), [victim] { victim->CloseIfWaiting(); });
  }
  return true;
}

// A displaced connection that got its request after all is served: it counts
// again, and the limit is exceeded by one until a connection leaves.
void Server::Impl::KeepDisplaced(ConnBase* conn) {
  std::lock_guard<std::mutex> lock(conns_mu);
  if (conn->displaced) {
    conn->displaced = false;
    --displacing;
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    LoopExecutor ex = loops[next_loop++ % loops.size()]->get_executor();
    tcp::socket sock(ex);
    error_code ec;
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (shutting.load() || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logx::Error("http: accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer wait(accept_ex, backoff);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!MakeRoom()) {
      continue;  // closes the socket
    }
    sock.set_option(tcp::no_delay(true), ec);
    tcp::endpoint peer = sock.remote_endpoint(ec);
    if (ec) {
      continue;
    }
    if (tls) {
      Launch(
          std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(this, ex, EndpointText(peer), std::move(sock), *tls));
    } else {
      Launch(std::make_shared<Conn<tcp::socket>>(this, ex, EndpointText(peer), std::move(sock)));
    }
  }
  Leave(nullptr);
}

Error CheckListenPort(const std::string& address, int64_t port) {
  if (port < 0 || port > 65535) {
    return NewError("listen tcp " + address + ": invalid port");
  }
  return nullptr;
}

Error Server::Impl::Listen() {
  std::string address = (opts.host.empty() ? "0.0.0.0" : opts.host) + ":" + std::to_string(opts.port);
  if (Error err = CheckListenPort(address, opts.port)) {
    return err;
  }
  if (!opts.cert_file.empty() || !opts.key_file.empty()) {
    std::string cert, key;
    if (Error err = ReadFile(opts.cert_file, &cert)) {
      return err;
    }
    if (Error err = ReadFile(opts.key_file, &key)) {
      return err;
    }
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    tls->use_certificate_chain(asio::buffer(cert), ec);
    if (ec) {
      return NewError("tls: certificate " + opts.cert_file + ": " + ec.message());
    }
    tls->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
    if (ec) {
      return NewError("tls: private key " + opts.key_file + ": " + ec.message());
    }
  }
  error_code ec;
  tcp::resolver resolver(accept_ex);
  auto results = resolver.resolve(opts.host.empty() ? "0.0.0.0" : opts.host, std::to_string(opts.port),
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return NewError("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor.emplace(accept_ex);
  acceptor->open(ep.protocol(), ec);
  if (!ec) {
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor->bind(ep, ec);
  }
  if (!ec) {
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    acceptor.reset();
    return NewError("listen tcp " + address + ": bind: " + ec.message());
  }
  port = acceptor->local_endpoint().port();
  return nullptr;
}

// Cancellation callbacks of request contexts run on the I/O threads; one
// that throws must not end the server.
void Server::Impl::RunIo(asio::io_context& loop) {
  fiber::BindThread(loop.get_executor());
  DelayedCalls delayed_watches(loop.get_executor(), kWatchDelay);
  tl_delayed_watches = &delayed_watches;
  for (;;) {
    try {
      loop.run();
      tl_delayed_watches = nullptr;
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
    if (state == State::kDone) {
      return nullptr;
    }
  }
  Error err = Listen();
  std::unique_lock<std::mutex> lock(mu);
  if (err || state == State::kDone) {
    state = State::kDone;
    cv.notify_all();
    return err;
  }
  state = State::kServing;
  active = 1;
  cv.notify_all();
  lock.unlock();

  std::vector<asio::executor_work_guard<LoopExecutor>> guards;
  for (auto& loop : loops) {
    guards.push_back(asio::make_work_guard(*loop));
  }
  asio::co_spawn(accept_ex, AcceptLoop(), [](std::exception_ptr fault) {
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
  return nullptr;
}

void Server::Impl::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(mu);
    if (state != State::kServing) {
      state = State::kDone;
      cv.notify_all();
      return;
    }
    if (shutting.exchange(true)) {
      cv.wait(lock, [&] { return state == State::kDone; });
      return;
    }
  }
  asio::post(accept_ex, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  // The last reference to a connection may be dropped here, and its
  // destructor takes conns_mu: collect first, post outside the lock.
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    for (auto& [raw, weak] : conns) {
      if (auto conn = weak.lock()) {
        live.push_back(std::move(conn));
      }
    }
  }
  for (auto& conn : live) {
    asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  }
  live.clear();
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return state == State::kDone; });
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Shutdown();
}

Error Server::AddRoute(std::string method, std::string path, Next entry, Completion completion) {
  return impl_->router.Add(method, path, Impl::Entry{std::move(entry), completion});
}

void Server::SetNotFound(Next entry, Completion completion) {
  impl_->not_found = Impl::Entry{std::move(entry), completion};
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
  return impl_->state == Impl::State::kServing ? impl_->port : 0;
}

}  // namespace platform::http
