#include "platform/sql/driver.h"

#include <mysql.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/fiber/fiber.h"
#include "platform/sql/errors.h"

namespace platform::sql {
namespace {

constexpr size_t kInitialColumnBuffer = 64;
// After an abort the library only has to notice the shut-down socket.
constexpr int kAbortRounds = 16;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error IoTimeout() {
  return NewError("i/o timeout");
}

}  // namespace

// Wakes a connection's poll when the caller's context is cancelled. Shared
// with the cancel callback so that a late callback never writes to a closed fd.
class DriverConn::Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

struct DriverConn::Stmt {
  MYSQL_STMT* stmt = nullptr;
  uint64_t last_use = 0;  // the connection's use count when it last ran
  // Parameters of the current execution.
  std::vector<MYSQL_BIND> params;
  std::vector<unsigned long> param_lengths;
  std::vector<long long> ints;
  // The current row, every column as text. Texts are seen where they lie in
  // the row the library received; numbers and dates are converted into
  // `buffers` by the library's own conversion to text.
  std::vector<Cell> cells;
  std::vector<std::vector<char>> buffers;
  std::vector<std::string> names;
  std::vector<char> as_text;  // per column: read in place (else converted)

  // Called by the library for each column of a fetched row, `row` pointing at
  // the column's value (null for NULL), in place of copying every value into
  // result bindings.
  static void ReadColumn(void* self, unsigned column, unsigned char** row);
};

namespace {

// Types whose values travel as length-prefixed text, the same bytes a text
// binding would receive.
bool TravelsAsText(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

// The length prefix of a value in a binary row: one byte below 251, else a
// marker byte followed by 2, 3 or 8 bytes, least significant first.
uint64_t ReadLength(unsigned char*& p) {
  const unsigned char first = *p++;
  int bytes = 0;
  switch (first) {
    case 252:
      bytes = 2;
      break;
    case 253:
      bytes = 3;
      break;
    case 254:
      bytes = 8;
      break;
    default:
      return first;
  }
  uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) {
    n |= uint64_t{p[i]} << (8 * i);
  }
  p += bytes;
  return n;
}

}  // namespace

void DriverConn::Stmt::ReadColumn(void* self, unsigned column, unsigned char** row) {
  Stmt& s = *static_cast<Stmt*>(self);
  Cell& cell = s.cells[column];
  if (row == nullptr) {
    cell = {{}, true};
    return;
  }
  if (s.as_text[column]) {
    unsigned char* p = *row;
    const uint64_t n = ReadLength(p);
    cell = {{reinterpret_cast<const char*>(p), n}, false};
    *row = p + n;
    return;
  }
  const MYSQL_FIELD& field = s.stmt->fields[column];
  const auto convert = mysql_ps_fetch_functions[field.type].func;
  std::vector<char>& buf = s.buffers[column];
  for (;;) {
    unsigned char* p = *row;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool truncated = 0;
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf.data();
    b.buffer_length = buf.size();
    b.length = &length;
    b.is_null = &null;
    b.error = &truncated;
    convert(&b, &field, &p);
    if (length <= buf.size()) {
      cell = {{buf.data(), length}, false};
      *row = p;
      return;
    }
    buf.resize(length + 1);
  }
}

// What a suspended call waits for: the socket events it asked for, bounded by
// the earliest of the caller's deadline, the call's own limit, the read or
// write timeout and the library's own timer.
struct DriverConn::WaitPlan {
  int status = 0;
  std::optional<Clock::time_point> deadline, limit, io_end, lib_end;

  Clock::time_point End() const {
    Clock::time_point end = Clock::time_point::max();
    for (const auto& t : {deadline, limit, io_end, lib_end}) {
      if (t) {
        end = std::min(end, *t);
      }
    }
    return end;
  }

  // After a wait that saw no socket event: the library's timer (as ready
  // bits), a timeout as an error, or nothing yet (a wake-up to wait again).
  Error Expired(Clock::time_point now, int* ready) const {
    if (lib_end && now >= *lib_end) {
      *ready = MYSQL_WAIT_TIMEOUT;
      return OkError();
    }
    if (deadline && now >= *deadline) {
      return DeadlineExceededError();
    }
    if ((limit && now >= *limit) || (io_end && now >= *io_end)) {
      return IoTimeout();
    }
    return OkError();
  }
};

// The socket as a fiber's event loop sees it. Shared with the loop's pending
// handlers, which may run after the connection is gone.
struct DriverConn::LoopIo {
  LoopIo(const fiber::Executor& loop, int fd) : ex(loop), socket(loop, fd), timer(loop), fd(fd) {}

  // Hands the socket back to the library without closing it.
  void Detach() { socket.release(); }

  fiber::Executor ex;
  boost::asio::posix::stream_descriptor socket;
  boost::asio::steady_timer timer;
  int fd;
  int ready = 0;  // events seen by the current wait
};

template <class Start, class Cont>
Error DriverConn::Run(const ContextPtr& ctx, Start start, Cont cont, std::optional<Clock::time_point> limit) {
  int status = start();
  if (status == 0) {
    return OkError();
  }
  // A fiber waits on its event loop; a plain thread polls the socket and an
  // event that the cancel callback signals.
  const bool on_loop = fiber::InFiber();
  CancelRegistration wake;
  if (!on_loop) {
    waker_->Drain();
    std::weak_ptr<Waker> weak = waker_;
    wake = ctx->OnCancel([weak](const Error&) {
      if (auto w = weak.lock()) {
        w->Wake();
      }
    });
  }
  Error err;
  while (status != 0) {
    int ready = 0;
    WaitPlan plan = Plan(ctx, status, limit);
    err = on_loop ? WaitOnLoop(ctx, plan, &ready) : Wait(ctx, plan, &ready);
    if (!err.ok()) {
      Abort(status, cont);
      break;
    }
    status = cont(ready);
  }
  return err;
}

DriverConn::WaitPlan DriverConn::Plan(const ContextPtr& ctx, int status, std::optional<Clock::time_point> limit) const {
  WaitPlan plan;
  plan.status = status;
  plan.deadline = ctx->Deadline();
  plan.limit = limit;
  auto now = Clock::now();
  if ((status & MYSQL_WAIT_READ) && read_timeout_.count() > 0) {
    plan.io_end = now + read_timeout_;
  }
  if ((status & MYSQL_WAIT_WRITE) && write_timeout_.count() > 0) {
    plan.io_end = std::min(plan.io_end.value_or(Clock::time_point::max()), now + write_timeout_);
  }
  if (status & MYSQL_WAIT_TIMEOUT) {
    plan.lib_end = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  }
  return plan;
}

Error DriverConn::Wait(const ContextPtr& ctx, const WaitPlan& plan, int* ready) {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  const int status = plan.status;
  short events = 0;
  if (status & MYSQL_WAIT_READ) {
    events |= POLLIN;
  }
  if (status & MYSQL_WAIT_WRITE) {
    events |= POLLOUT;
  }
  if (status & MYSQL_WAIT_EXCEPT) {
    events |= POLLPRI;
  }
  const Clock::time_point end = plan.End();
  for (;;) {
    if (Error err = ctx->Err(); !err.ok()) {
      return err;
    }
    int timeout = -1;
    if (end != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker_->fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return NewError(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      waker_->Drain();
      continue;
    }
    if (fds[0].revents == 0) {
      Error err = plan.Expired(Clock::now(), ready);
      if (!err.ok() || *ready != 0) {
        return err;
      }
      continue;
    }
    short re = fds[0].revents;
    int r = 0;
    if ((status & MYSQL_WAIT_READ) && (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      r |= MYSQL_WAIT_READ;
    }
    if ((status & MYSQL_WAIT_WRITE) && (re & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
      r |= MYSQL_WAIT_WRITE;
    }
    if ((status & MYSQL_WAIT_EXCEPT) && (re & POLLPRI)) {
      r |= MYSQL_WAIT_EXCEPT;
    }
    *ready = r != 0 ? r : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
    return OkError();
  }
}

DriverConn::LoopIo& DriverConn::AttachLoop() {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  const fiber::Executor& ex = fiber::CurrentExecutor();
  // While connecting the library may replace its socket under the same
  // number: only an established connection keeps its registration.
  if (loop_io_ && (!connected_ || loop_io_->fd != fd || loop_io_->ex != ex)) {
    loop_io_->Detach();
    loop_io_.reset();
  }
  if (!loop_io_) {
    loop_io_ = std::make_shared<LoopIo>(ex, fd);
  }
  return *loop_io_;
}

Error DriverConn::WaitOnLoop(const ContextPtr& ctx, const WaitPlan& plan, int* ready) {
  using Socket = boost::asio::posix::stream_descriptor;
  LoopIo& io = AttachLoop();
  const Clock::time_point end = plan.End();
  for (;;) {
    if (Error err = ctx->Err(); !err.ok()) {
      return err;
    }
    io.ready = 0;
    CancelRegistration wake;
    fiber::Suspend([&](const fiber::Resume& resume) {
      auto watch = [&](Socket::wait_type type, int bit) {
        io.socket.async_wait(type, [state = loop_io_, resume, bit](const boost::system::error_code& ec) {
          if (!ec) {
            state->ready |= bit;
          }
          resume();
        });
      };
      if (plan.status & MYSQL_WAIT_READ) {
        watch(Socket::wait_read, MYSQL_WAIT_READ);
      }
      if (plan.status & MYSQL_WAIT_WRITE) {
        watch(Socket::wait_write, MYSQL_WAIT_WRITE);
      }
      if (plan.status & MYSQL_WAIT_EXCEPT) {
        watch(Socket::wait_error, MYSQL_WAIT_EXCEPT);
      }
      if (end != Clock::time_point::max()) {
        io.timer.expires_at(end);
        io.timer.async_wait([resume](const boost::system::error_code&) { resume(); });
      }
      wake = ctx->OnCancel([resume](const Error&) { resume(); });
    });
    wake.Reset();
    // Whatever did not fire is withdrawn; its handler finds the wait over.
    boost::system::error_code ignored;
    io.socket.cancel(ignored);
    if (end != Clock::time_point::max()) {
      io.timer.cancel();
    }
    if (io.ready != 0) {
      *ready = io.ready & plan.status;
      return OkError();
    }
    Error err = plan.Expired(Clock::now(), ready);
    if (!err.ok() || *ready != 0) {
      return err;
    }
  }
}

template <class Cont>
void DriverConn::Abort(int status, Cont cont) {
  broken_ = true;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  // Let the suspended call see the dead socket and unwind.
  for (int i = 0; status != 0 && i < kAbortRounds; ++i) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
    ::poll(&p, 1, 100);
    status = cont(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT));
  }
  stuck_ = status != 0;
}

DriverConn::DriverConn(const DsnConfig& cfg, MYSQL* mysql)
    : read_timeout_(cfg.read_timeout),
      write_timeout_(cfg.write_timeout),
      mysql_(mysql),
      waker_(std::make_shared<Waker>()),
      created_(Clock::now()) {}

DriverConn::~DriverConn() {
  if (loop_io_) {
    loop_io_->Detach();
  }
  if (stuck_) {
    // The library still runs a suspended call on this handle; freeing it
    // would be unsafe. Only the socket is released.
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  if (broken_) {
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  mysql_close(mysql_);
  // Closing the connection detached the statements; this frees them.
  for (auto& [text, s] : stmts_) {
    mysql_stmt_close(s->stmt);
  }
  for (MYSQL_STMT* st : orphans_) {
    mysql_stmt_close(st);
  }
}

Error DriverConn::ConnError() {
  return SessionError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error DriverConn::StmtError(Stmt& s) {
  return SessionError(mysql_stmt_errno(s.stmt), mysql_stmt_sqlstate(s.stmt), mysql_stmt_error(s.stmt));
}

Error DriverConn::SessionError(unsigned number, const char* sqlstate, const char* message) {
  if (EndsSession(number, sqlstate)) {
    broken_ = true;
    session_ended_ = true;
  }
  return std::make_shared<MysqlError>(number, sqlstate, message);
}

Result<std::unique_ptr<DriverConn>> DriverConn::Open(const ContextPtr& ctx, const DsnConfig& cfg) {
  if (Error err = ctx->Err(); !err.ok()) {
    return err;
  }
  InitLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    return NewError("sql: out of memory");
  }
  std::unique_ptr<DriverConn> c(new DriverConn(cfg, m));
  if (c->waker_->fd() < 0) {
    return NewError(std::string("eventfd: ") + std::strerror(errno));
  }
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  unsigned protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  my_bool yes = 1, no = 0;
  switch (cfg.tls) {
    case TlsMode::kOff:
      break;
    case TlsMode::kOn:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      break;
    case TlsMode::kSkipVerify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case TlsMode::kPreferred:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
  }
  unsigned long flags = cfg.client_found_rows ? CLIENT_FOUND_ROWS : 0;
  bool unix_socket = cfg.net == "unix";
  MYSQL* ret = nullptr;
  std::optional<Clock::time_point> limit;
  if (cfg.timeout.count() > 0) {
    limit = Clock::now() + cfg.timeout;
  }
  Error err = c->Run(
      ctx,
      [&] {
        return mysql_real_connect_start(&ret, m, unix_socket ? nullptr : cfg.host.c_str(), cfg.user.c_str(),
                                        cfg.password.c_str(), cfg.dbname.empty() ? nullptr : cfg.dbname.c_str(),
                                        unix_socket ? 0 : cfg.port, unix_socket ? cfg.addr.c_str() : nullptr, flags);
      },
      [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); }, limit);
  if (!err.ok()) {
    return err;
  }
  if (ret == nullptr) {
    return c->ConnError();
  }
  c->connected_ = true;
  if (!cfg.collation.empty()) {
    if (Error e = c->Simple(ctx, "SET NAMES " + cfg.charset + " COLLATE " + cfg.collation); !e.ok()) {
      return e;
    }
  }
  if (!cfg.session_vars.empty()) {
    std::string set = "SET ";
    for (size_t i = 0; i < cfg.session_vars.size(); ++i) {
      set += (i ? "," : "") + cfg.session_vars[i].first + "=" + cfg.session_vars[i].second;
    }
    if (Error e = c->Simple(ctx, set); !e.ok()) {
      return e;
    }
  }
  return c;
}

Error DriverConn::Simple(const ContextPtr& ctx, const std::string& sql) {
  int ret = 0;
  Error err = Run(
      ctx, [&] { return mysql_real_query_start(&ret, mysql_, sql.data(), sql.size()); },
      [&](int ready) { return mysql_real_query_cont(&ret, mysql_, ready); });
  if (!err.ok()) {
    return err;
  }
  return ret != 0 ? ConnError() : OkError();
}

Error DriverConn::Ping(const ContextPtr& ctx) {
  int ret = 0;
  Error err = Run(
      ctx, [&] { return mysql_ping_start(&ret, mysql_); },
      [&](int ready) { return mysql_ping_cont(&ret, mysql_, ready); });
  if (!err.ok()) {
    return err;
  }
  return ret != 0 ? ConnError() : OkError();
}

bool DriverConn::Alive() const {
  if (broken_) {
    return false;
  }
  pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void DriverConn::CloseLeastUsed(const ContextPtr& ctx) {
  auto oldest = std::min_element(stmts_.begin(), stmts_.end(),
                                 [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; });
  auto node = stmts_.extract(oldest);
  MYSQL_STMT* st = node.mapped()->stmt;
  my_bool ret = 0;
  // A failed close breaks the connection; the caller checks broken_.
  Run(
      ctx, [&] { return mysql_stmt_close_start(&ret, st); },
      [&](int ready) { return mysql_stmt_close_cont(&ret, st, ready); })
      .IgnoreError();
}

Result<DriverConn::Stmt*> DriverConn::Prepare(const ContextPtr& ctx, std::string_view query) {
  auto it = stmts_.find(query);
  if (it != stmts_.end()) {
    it->second->last_use = ++uses_;
    return it->second.get();
  }
  // Statements that keep being used (a few fixed ones, the filter
  // combinations callers actually send) stay prepared; one seen once makes
  // room only by closing the statement unused the longest.
  if (stmts_.size() >= kMaxStatements) {
    CloseLeastUsed(ctx);
    if (broken_) {
      return ConnError();
    }
  }
  auto s = std::make_unique<Stmt>();
  s->stmt = mysql_stmt_init(mysql_);
  if (s->stmt == nullptr) {
    return ConnError();
  }
  MYSQL_STMT* st = s->stmt;
  mysql_stmt_attr_set(st, STMT_ATTR_CB_USER_DATA, s.get());
  mysql_stmt_attr_set(st, STMT_ATTR_CB_RESULT, reinterpret_cast<const void*>(&Stmt::ReadColumn));
  int ret = 0;
  Error err = Run(
      ctx, [&] { return mysql_stmt_prepare_start(&ret, st, query.data(), query.size()); },
      [&](int ready) { return mysql_stmt_prepare_cont(&ret, st, ready); });
  if (err.ok() && ret != 0) {
    err = StmtError(*s);
  }
  if (!err.ok()) {
    if (!broken_) {
      my_bool closed = 0;
      // The prepare error is the one to report.
      Run(
          ctx, [&] { return mysql_stmt_close_start(&closed, st); },
          [&](int ready) { return mysql_stmt_close_cont(&closed, st, ready); })
          .IgnoreError();
    } else {
      orphans_.push_back(st);
    }
    return err;
  }
  Stmt* raw = s.get();
  raw->last_use = ++uses_;
  stmts_.emplace(std::string(query), std::move(s));
  return raw;
}

Error DriverConn::Execute(const ContextPtr& ctx, std::string_view query, std::span<const Arg> args) {
  current_ = nullptr;
  last_exec_ = {};
  auto prepared = Prepare(ctx, query);
  if (!prepared.ok()) {
    return prepared.error();
  }
  Stmt& s = *prepared.value();
  unsigned long want = mysql_stmt_param_count(s.stmt);
  if (want != args.size()) {
    return NewError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  s.params.assign(args.size(), MYSQL_BIND{});
  s.param_lengths.assign(args.size(), 0);
  s.ints.assign(args.size(), 0);
  static const char kEmpty[] = "";
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    MYSQL_BIND& b = s.params[i];
    if (!a.valid()) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (a.kind() == Arg::Kind::kInt) {
      s.ints[i] = a.integer();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.ints[i];
    } else {
      std::string_view t = a.text();
      s.param_lengths[i] = t.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(t.data() ? t.data() : kEmpty);
      b.buffer_length = t.size();
      b.length = &s.param_lengths[i];
    }
  }
  if (!args.empty() && mysql_stmt_bind_param(s.stmt, s.params.data()) != 0) {
    return StmtError(s);
  }
  int ret = 0;
  MYSQL_STMT* st = s.stmt;
  Error err = Run(
      ctx, [&] { return mysql_stmt_execute_start(&ret, st); },
      [&](int ready) { return mysql_stmt_execute_cont(&ret, st, ready); });
  if (!err.ok()) {
    return err;
  }
  if (ret != 0) {
    return StmtError(s);
  }
  if (mysql_stmt_field_count(st) == 0) {
    last_exec_.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    last_exec_.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    return OkError();
  }
  BindResult(s);
  current_ = &s;
  return OkError();
}

void DriverConn::BindResult(Stmt& s) {
  const unsigned n = mysql_stmt_field_count(s.stmt);
  s.names.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = s.stmt->fields[i];
    s.names[i].assign(f.name, f.name_length);
  }
  s.cells.assign(n, Cell{});
  s.as_text.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const enum_field_types type = s.stmt->fields[i].type;
    s.as_text[i] = TravelsAsText(type) || mysql_ps_fetch_functions[type].func == nullptr;
  }
  s.buffers.resize(n);
  for (auto& buf : s.buffers) {
    if (buf.empty()) {
      buf.resize(kInitialColumnBuffer);
    }
  }
}

size_t DriverConn::ColumnCount() const {
  return current_ ? current_->names.size() : 0;
}

std::string_view DriverConn::ColumnName(size_t i) const {
  return current_->names[i];
}

Result<bool> DriverConn::Next(const ContextPtr& ctx) {
  if (current_ == nullptr) {
    return false;
  }
  Stmt& s = *current_;
  MYSQL_STMT* st = s.stmt;
  int ret = 0;
  Error err = Run(
      ctx, [&] { return mysql_stmt_fetch_start(&ret, st); },
      [&](int ready) { return mysql_stmt_fetch_cont(&ret, st, ready); });
  if (!err.ok()) {
    current_ = nullptr;
    return err;
  }
  if (ret == MYSQL_NO_DATA) {
    current_ = nullptr;
    return false;
  }
  if (ret == 1) {
    current_ = nullptr;
    return StmtError(s);
  }
  return true;
}

std::span<const Cell> DriverConn::Row() const {
  return current_ ? std::span<const Cell>(current_->cells) : std::span<const Cell>();
}

std::string_view DriverConn::Text(size_t i) const {
  return current_->cells[i].text;
}

bool DriverConn::IsNull(size_t i) const {
  return current_->cells[i].null;
}

}  // namespace platform::sql
