#include "platform/http/connection.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/core/text.h"
#include "platform/http/wire.h"
#include "platform/log/log.h"

namespace platform::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

thread_local DelayedCalls* tl_watches = nullptr;

// Bytes discarded after an early answer so that the close does not turn into
// a reset that destroys the answer in the client's receive buffer.
constexpr size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};

// Puts the header fields straight into the request's headers, in their
// order, instead of the parser's own store and a copy from there; trailer
// fields are not kept. The parser tracks the framing fields itself; of the
// others the connection needs whether Transfer-Encoding came and the first
// Expect.
// A field whose name or value is 64 KiB or more is refused as an oversized
// head, as the parser's own store, which cannot hold it, used to have it.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  explicit RequestParser(Headers* headers) : headers_(headers) {}
  bool transfer_encoding() const { return transfer_encoding_; }
  std::string_view expect() const { return expect_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    constexpr size_t kLargestStored = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kLargestStored || value.size() > kLargestStored) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (is_header_done()) {
      return;
    }
    if (name == bhttp::field::transfer_encoding) {
      transfer_encoding_ = true;
    } else if (name == bhttp::field::expect && !has_expect_) {
      has_expect_ = true;
      expect_.assign(value.data(), value.size());
    }
    headers_->Add(std::string(name_string), std::string(value));
  }

  Headers* headers_;
  bool transfer_encoding_ = false;
  bool has_expect_ = false;
  std::string expect_;
};

struct Outcome {
  std::exception_ptr fault;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Args>
  Conn(ServerCore* core, LoopExecutor ex, std::string remote, Args&&... args)
      : core_(core), ex_(ex), stream_(std::forward<Args>(args)...), timer_(ex), remote_(std::move(remote)) {
    MarkWaiting();
  }

  ~Conn() override { core_->Leave(this); }

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    if constexpr (kTls<Stream>) {
      Arm(core_->opts.read_timeout);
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
      core_->conns.KeepDisplaced(this);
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
  void Arm(std::chrono::milliseconds d, Clock::time_point now = Clock::now()) {
    if (d.count() <= 0) {
      Disarm();
      return;
    }
    deadline_ = now + d;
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
  // Sets first_byte_: when the request began to arrive, or for one already
  // buffered, now.
  asio::awaitable<bool> WaitForRequest() {
    // Each reading of the clock costs a few dozen nanoseconds: one serves
    // the marks taken together.
    first_byte_ = Clock::now();
    MarkWaiting(first_byte_);
    if (buf_ && buf_->size() > 0) {
      co_return true;
    }
    buf_.reset();
    if (core_->shutting.load()) {
      co_return false;
    }
    idle_ = true;
    Arm(core_->opts.read_timeout, first_byte_);
    if constexpr (!kTls<Stream>) {
      error_code ec;
      size_t n = co_await Socket().async_read_some(asio::buffer(first_), asio::redirect_error(asio::use_awaitable, ec));
      idle_ = false;
      if (ec || n == 0) {
        co_return false;
      }
      first_byte_ = Clock::now();
      NewReadBuffer();
      asio::buffer_copy(buf_->prepare(n), asio::buffer(first_.data(), n));
      buf_->commit(n);
      Arm(core_->opts.read_timeout, first_byte_);
    }
    co_return true;
  }

  void NewReadBuffer() { buf_ = std::make_unique<beast::flat_buffer>(core_->opts.max_header_bytes + (64 << 10)); }

  // Reads, dispatches and answers one request. False: close the connection.
  asio::awaitable<bool> ServeRequest() {
    const auto& opts = core_->opts;
    if (!buf_) {
      NewReadBuffer();
    }
    auto req = std::make_shared<Request>();
    // Room for the headers of a typical API request, so that the list does
    // not grow field by field.
    req->headers.Reserve(8);
    auto parser = std::make_unique<RequestParser>(&req->headers);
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
    if (parser->transfer_encoding() && !parser->chunked()) {
      Answer bad = PlainAnswer(400, "400 Bad Request");
      co_return co_await WriteAndClose(bad);
    }

    const auto& head = parser->get();
    req->method = std::string(head.method_string());
    req->uri = std::string(head.target());
    req->version = head.version() == 10 ? 10 : 11;
    req->remote_addr = remote_;
    req->tls = kTls<Stream>;
    if (!SplitTarget(head.target(), req.get())) {
      Answer bad = PlainAnswer(400, "400 Bad Request");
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
      if (head.version() == 11 && EqualFold(parser->expect(), "100-continue")) {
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

    auto ex = std::make_shared<Exchange>(first_byte_);
    ex->req = req;
    // Room for the few headers an answer usually has (trace, content type),
    // so that they do not grow the list one by one.
    ex->resp.headers.Reserve(4);
    auto lookup = core_->router.Find(req->method, req->path);
    using O = Router<RouteEntry>::Outcome;
    if (lookup.outcome == O::kMethodNotAllowed) {
      Answer a;
      a.status = 405;
      a.headers.emplace_back("Allow", lookup.allow);
      co_return co_await Write(a, *req, keep_alive);
    }
    const RouteEntry* entry = &core_->not_found;
    if (lookup.outcome == O::kFound) {
      entry = lookup.value;
      req->route_method = req->method;
      req->route_path = std::move(lookup.pattern);
      req->params = std::move(lookup.params);
    }
    std::tie(ex->ctx, ex->cancel) = Context::Background()->WithCancel();

    Outcome out;
    if (entry->completion == Server::Completion::kMayWait) {
      WatchLater(ex);
      out = co_await Invoke(entry->next, ex);
      StopWatch();
    } else {
      out = InvokeInline(entry->next, ex);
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

  // A read that failed: protocol errors get an answer, broken or timed-out
  // connections just close.
  asio::awaitable<bool> RejectRead(error_code ec) {
    Answer a;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      a = PlainAnswer(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      a = PlainAnswer(413, "");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      a = PlainAnswer(400, "400 Bad Request");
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

  // An entry that answers before it returns needs neither a suspension of
  // the connection nor a trip through the loop's queue: its Done is recorded
  // where the call stands. One that breaks that promise is answered 500, and
  // its late Done finds nobody waiting.
  static Outcome InvokeInline(const Next& entry, const ExchangePtr& ex) {
    struct Recorded {
      std::atomic<bool> fired{false};
      std::atomic<bool> stored{false};
      std::exception_ptr fault;
    };
    auto rec = std::make_shared<Recorded>();
    Done done = [rec](std::exception_ptr fault) {
      if (rec->fired.exchange(true, std::memory_order_acq_rel)) {
        return;
      }
      rec->fault = std::move(fault);
      rec->stored.store(true, std::memory_order_release);
    };
    try {
      entry(ex, done);
    } catch (...) {
      done(std::current_exception());
    }
    if (!rec->fired.exchange(true, std::memory_order_acq_rel) || !rec->stored.load(std::memory_order_acquire)) {
      return Outcome{std::make_exception_ptr(std::logic_error("entry registered as inline returned before its Done"))};
    }
    return Outcome{std::move(rec->fault)};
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
    if (tl_watches == nullptr) {
      WatchPeer(ex);
      return;
    }
    late_watch_.ex = ex;
    tl_watches->Add(late_watch_);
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
    if (core_->shutting.load()) {
      keep_alive = false;
    }
    // A code outside three digits goes out as 500 with its body, framed as
    // such: judged by the handler's code, a code below 100 would leave the
    // answer without a length on a connection that stays open.
    bool bodiless = Bodiless(WireStatus(a.status));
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
    Arm(core_->opts.write_timeout);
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

  ServerCore* core_;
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
  std::string head_;              // status line and headers of the answer being written
  Clock::time_point first_byte_;  // of the request being read
  // The head and the body's pieces of the answer being written.
  std::vector<asio::const_buffer> out_;
  bool idle_ = false;
  bool watching_ = false;
  LateWatch late_watch_{this};
};

template <class C>
void Launch(ServerCore& core, std::shared_ptr<C> conn) {
  core.conns.Add(conn);
  asio::co_spawn(
      conn->Executor(), [conn]() { return conn->Run(); },
      [](std::exception_ptr fault) {
        if (fault) {
          logx::Error("http: connection failed: " + ExceptionText(fault));
        }
      });
}

}  // namespace

void SetLoopWatches(DelayedCalls* watches) {
  tl_watches = watches;
}

void StartConnection(ServerCore& core, LoopExecutor ex, tcp::socket sock, asio::ssl::context* tls) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) {
    return;  // closes the socket
  }
  if (tls) {
    Launch(core, std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(&core, ex, EndpointText(peer), std::move(sock),
                                                                        *tls));
  } else {
    Launch(core, std::make_shared<Conn<tcp::socket>>(&core, ex, EndpointText(peer), std::move(sock)));
  }
}

}  // namespace platform::http::internal
