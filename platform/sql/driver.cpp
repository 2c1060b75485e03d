/*
 * Wraps one non-blocking MySQL client handle as a connection that opens, runs plain queries,
 * prepares and executes cached statements, and reads their rows. Connects, queries, pings,
 * prepares, executes, fetches and statement closes go through Run. Run starts the call and, while
 * the call reports something to wait for, waits on the fiber's event loop or polls on a plain
 * thread, then continues it. broken_, stuck_ and session_ended_ record what the handle can still
 * be used for, and the destructor frees only what that state permits. After Execute, current_
 * names the statement whose rows Next, Row, Text and IsNull read.
 */
#include "platform/sql/driver.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fiber/fiber.h"
#include "platform/sql/errors.h"
#include "platform/sql/rowdecoder.h"
#include "platform/sql/wait.h"

namespace platform::sql {
namespace {

// After an abort the library only has to notice the shut-down socket.
constexpr int kAbortRounds = 16;

// call_once runs the library setup a single time, whichever thread opens the first connection.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// Owned by stmts_ through unique_ptr, so its address stays fixed while the map changes; so does
// that of row, which the library holds as callback data.
struct DriverConn::Stmt {
  MYSQL_STMT* stmt = nullptr;
  uint64_t last_use = 0;  // the connection's use count when it last ran
  // Parameters of the current execution.
  std::vector<MYSQL_BIND> params;
  // Bind buffers point into these vectors, so they must not be resized between binding and
  // execution.
  std::vector<unsigned long> param_lengths;
  std::vector<long long> ints;
  RowDecoder row;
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
    // The callback holds a weak pointer, so a cancellation arriving after the connection is gone
    // finds nothing to wake.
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
    // Planned again on each round, since every continuation returns a new status saying what to
    // wait for.
    WaitPlan plan = PlanWait(ctx, mysql_, status, limit, read_timeout_, write_timeout_);
    err = on_loop ? LoopWait(ctx, plan, AttachLoop(), &ready)
                  : PollWait(ctx, plan, static_cast<int>(mysql_get_socket(mysql_)), *waker_, &ready);
    if (!err.ok()) {
      // A failed wait abandons the call: Abort breaks the connection and unwinds the suspended
      // library call.
      Abort(status, cont);
      break;
    }
    status = cont(ready);
  }
  return err;
}

const std::shared_ptr<LoopIo>& DriverConn::AttachLoop() {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  const fiber::Executor& ex = fiber::CurrentExecutor();
  // While connecting the library may replace its socket under the same
  // number: only an established connection keeps its registration.
  if (loop_io_ && (!connected_ || loop_io_->fd != fd || loop_io_->ex != ex)) {
    // Registered again when the socket number or the executor changed, and on every round before
    // the connection is established.
    loop_io_->Detach();
    loop_io_.reset();
  }
  if (!loop_io_) {
    loop_io_ = std::make_shared<LoopIo>(ex, fd);
  }
  return loop_io_;
}

template <class Cont>
void DriverConn::Abort(int status, Cont cont) {
  // Marked broken first, so the destructor and Prepare treat the handle as unusable even when the
  // unwind succeeds.
  broken_ = true;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  // Let the suspended call see the dead socket and unwind.
  for (int i = 0; status != 0 && i < kAbortRounds; ++i) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
    ::poll(&p, 1, 100);
    // Each round waits at most 100 ms, then hands back the events the call was waiting for so it
    // can notice the closed socket and return; 16 rounds bound this to about 1.6 s.
    status = cont(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT));
  }
  // A call still suspended after the last round leaves the handle stuck, and the destructor then
  // must not free it.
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
    // A broken connection is shut down first, so mysql_close cannot exchange anything further with
    // the server over it.
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  mysql_close(mysql_);
  // Closing the connection detached the statements; this frees them.
  for (auto& [text, s] : stmts_) {
    mysql_stmt_close(s->stmt);
  }
  // Statements whose failed prepare could not be closed on a broken connection wait here to be
  // freed.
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

// An error that EndsSession classifies marks the connection broken and its session ended; the
// error is returned either way.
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
  // Owned from here, so each early return below closes the handle through the destructor.
  std::unique_ptr<DriverConn> c(new DriverConn(cfg, m));
  if (c->waker_->fd() < 0) {
    return NewError(std::string("eventfd: ") + std::strerror(errno));
  }
  // Non-blocking mode is what lets each *_start call return a wait status instead of blocking.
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
  // A zero or negative timeout leaves the connect without a deadline of its own.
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
  // The wait succeeded but the connect itself failed; the handle holds the reason.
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
      // Names and values are joined verbatim, e.g. {a,1},{b,'x'} gives SET a=1,b='x'.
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
  // Nothing readable on an idle connection means no pending data or close; a poll error also
  // counts as dead.
  return ::poll(&p, 1, 0) == 0;
}

void DriverConn::CloseLeastUsed(const ContextPtr& ctx) {
  auto oldest = std::min_element(stmts_.begin(), stmts_.end(),
                                 [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; });
  // Extracted before closing, so the map no longer offers it; the node frees the Stmt when this
  // function returns.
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
  // Rows reach RowDecoder::ReadColumn column by column, with this statement's row as its data.
  mysql_stmt_attr_set(st, STMT_ATTR_CB_USER_DATA, &s->row);
  mysql_stmt_attr_set(st, STMT_ATTR_CB_RESULT, reinterpret_cast<const void*>(&RowDecoder::ReadColumn));
  int ret = 0;
  Error err = Run(
      ctx, [&] { return mysql_stmt_prepare_start(&ret, st, query.data(), query.size()); },
      [&](int ready) { return mysql_stmt_prepare_cont(&ret, st, ready); });
  if (err.ok() && ret != 0) {
    err = StmtError(*s);
  }
  if (!err.ok()) {
    // On a live connection the failed statement is closed now; on a broken one the close cannot
    // run, so the destructor frees it.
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
  // Cleared first, so a failure below leaves no result set and no counts from the previous
  // execution.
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
  // Sized before any pointer is taken into them; nothing resizes them again until the next
  // Execute.
  s.params.assign(args.size(), MYSQL_BIND{});
  s.param_lengths.assign(args.size(), 0);
  s.ints.assign(args.size(), 0);
  static const char kEmpty[] = "";
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    MYSQL_BIND& b = s.params[i];
    // Only a NULL nullable text is invalid; it is sent as NULL whatever its text.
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
      // An empty view may have no data pointer; the library is given a real empty string instead.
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
  // No result columns: only the affected-row count and insert id are kept, and Next returns false.
  if (mysql_stmt_field_count(st) == 0) {
    last_exec_.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    last_exec_.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    return OkError();
  }
  // The decoder learns the result's columns; current_ then marks this statement as the one Next
  // fetches from.
  s.row.Bind(s.stmt->fields, mysql_stmt_field_count(s.stmt));
  current_ = &s;
  return OkError();
}

size_t DriverConn::ColumnCount() const {
  return current_ ? current_->row.names().size() : 0;
}

// Reads current_ without a check: callable only while a result is open and i is below ColumnCount.
std::string_view DriverConn::ColumnName(size_t i) const {
  return current_->row.names()[i];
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
  // Every outcome but a fetched row clears current_, so later calls return false and Row is empty.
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
  return current_ ? std::span<const Cell>(current_->row.cells()) : std::span<const Cell>();
}

std::string_view DriverConn::Text(size_t i) const {
  return current_->row.cells()[i].text;
}

bool DriverConn::IsNull(size_t i) const {
  return current_->row.cells()[i].null;
}

}  // namespace platform::sql
