/*
 * Runs statements against a MySQL data source for SqlConn. Call guards each statement with a
 * circuit breaker and a trace span, then hands it to Run. Run takes a pool shared by data-source
 * string from a process-wide cache, borrows a connection, executes, and logs and times the
 * statement. For Exec, Run drains any rows; for the query methods, it hands off to ReadRows to
 * fill a Destination. Only failures attributed to the database count against the breaker.
 */
#include "platform/sql/sqlconn.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "platform/core/text.h"
#include "platform/fiber/fiber.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/trace.h"

namespace platform::sql {
namespace {

// Statements taking longer than this are logged at slow level instead of info.
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);

struct SqlMetrics {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> errors;
};

// Built on first use; durations are labeled by command, and error counts by command and kind
// ("breaker" or "failure").
const SqlMetrics& Metrics() {
  static const SqlMetrics m{
      metrics::NewHistogramVec({.Namespace = "sql_client",
                                .Subsystem = "requests",
                                .Name = "duration_ms",
                                .Help = "mysql client requests duration(ms).",
                                .Labels = {"command"},
                                .Buckets = {5, 10, 25, 50, 100, 250, 500, 1000, 2500}}),
      metrics::NewCounterVec({.Namespace = "sql_client",
                              .Subsystem = "requests",
                              .Name = "error_total",
                              .Help = "mysql client requests error count.",
                              .Labels = {"command", "error"},
                              .Buckets = {}}),
  };
  return m;
}

// Pools by data-source string. A failed opening leaves no pool behind;
// callers that arrive while an opening is under way share its outcome.
class PoolCache {
 public:
  static PoolCache& Default() {
    static auto* cache = new PoolCache();  // outlives every user; never destroyed
    return *cache;
  }

  // There are three cases. If a pool exists, it is returned. If no opening is under way, this
  // caller opens one outside the lock. Otherwise this caller waits for that opening's round to
  // finish, or for its own context to end.
  Result<std::shared_ptr<Pool>> Get(const ContextPtr& ctx, const std::string& dsn, const PoolLimits& limits) {
    std::unique_lock<std::mutex> lock(mu_);
    // operator[] creates an empty entry for a new dsn; the entry stays in the map after a failed
    // opening.
    Entry& e = entries_[dsn];
    if (e.pool) {
      return e.pool;
    }
    if (!e.opening) {
      e.opening = true;
      // Opening pings the server, so the lock is released meanwhile; opening=true keeps a second
      // caller from opening in parallel.
      lock.unlock();
      auto opened = Open(ctx, dsn, limits);
      lock.lock();
      e.opening = false;
      // Moving the round releases every caller waiting on this opening, whether it succeeded or
      // failed.
      ++e.round;
      // A failure leaves pool null, so the next caller after this round tries to open again.
      e.pool = opened.ok() ? opened.value() : nullptr;
      e.last = opened.error();
      cv_.NotifyAll();
      return opened;
    }
    // The round is read before unlocking, so an opening that ends while the cancel callback is
    // being registered is still noticed.
    uint64_t round = e.round;
    lock.unlock();
    // Registered unlocked because the callback takes mu_; it wakes waiters so that a cancelled
    // caller leaves the loop below.
    CancelRegistration wake = ctx->OnCancel([this](const Error&) {
      std::lock_guard<std::mutex> l(mu_);
      cv_.NotifyAll();
    });
    lock.lock();
    Error err;
    while (e.round == round && (err = ctx->Err()).ok()) {
      cv_.Wait(lock, ctx->Deadline());
    }
    // The caller's own context error comes first; otherwise the result is the finished round's
    // pool or its failure.
    Result<std::shared_ptr<Pool>> out = !err.ok() ? Result<std::shared_ptr<Pool>>(err)
                                        : e.pool  ? Result<std::shared_ptr<Pool>>(e.pool)
                                                  : Result<std::shared_ptr<Pool>>(e.last);
    lock.unlock();
    // Reset after unlocking, since the callback takes mu_.
    wake.Reset();
    return out;
  }

 private:
  struct Entry {
    std::shared_ptr<Pool> pool;
    bool opening = false;
    uint64_t round = 0;
    Error last;  // outcome of the latest failed opening, for those who waited on it
  };

  // Parses the dsn, builds a pool and proves it by pinging over one leased connection; on failure
  // the pool is closed and not kept.
  static Result<std::shared_ptr<Pool>> Open(const ContextPtr& ctx, const std::string& dsn, const PoolLimits& limits) {
    auto cfg = ParseDsn(dsn);
    if (!cfg.ok()) {
      return cfg.error();
    }
    auto pool = std::make_shared<Pool>(std::move(cfg.value()), limits);
    Error err;
    {
      auto lease = pool->Get(ctx);
      err = lease.ok() ? lease.value()->Ping(ctx) : lease.error();
    }
    if (!err.ok()) {
      pool->Close();
      return err;
    }
    return pool;
  }

  std::mutex mu_;
  fiber::Condition cv_;  // waits may come from fibers
  std::unordered_map<std::string, Entry> entries_;
};

// The cause text names the case that Record's plain text fields refuse: a NULL.
Error ScanError(size_t index, std::string_view column) {
  return Wrap(NewPlainError("converting NULL to string is unsupported"),
              "sql: Scan error on column index " + std::to_string(index) + ", name " + Quote(column));
}

// Reads the current result set into `dest`; consumes it to the end so that
// the connection can be reused, unless it holds more than `max_rows` rows
// (when above 0): reading then stops at the first row beyond them.
Error ReadRows(const ContextPtr& ctx, DriverConn& conn, Destination& dest, bool single, size_t max_rows) {
  const auto& fields = dest.Columns();
  size_t n = conn.ColumnCount();
  Error err;
  // field_of[i] is the field index for result column i, or -1 for a column the destination
  // ignores. Names must match exactly, and the first matching field wins. Two result columns of
  // the same name both set that field.
  std::vector<int> field_of(n, -1);
  // Too few columns is an error, but rows are still read to the end below so the connection can be
  // reused.
  if (n < fields.size()) {
    err = ErrNotMatchDestination();
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < fields.size(); ++j) {
        if (fields[j] == conn.ColumnName(i)) {
          field_of[i] = static_cast<int>(j);
          break;
        }
      }
    }
  }
  // Columns that are the fields in their order (the usual case) are handed
  // over a row at a time.
  bool in_order = err.ok() && n == fields.size();
  // For example, columns (id, name) for fields (id, name) go in order; (name, id) or an extra
  // column fall back to setting one column at a time.
  for (size_t i = 0; i < n && in_order; ++i) {
    in_order = field_of[i] == static_cast<int>(i);
  }
  bool got = false;
  size_t delivered = 0;
  for (;;) {
    auto next = conn.Next(ctx);
    if (!next.ok()) {
      // An earlier column mismatch is reported in preference to a read error.
      return !err.ok() ? err : next.error();
    }
    if (!next.value()) {
      break;
    }
    // After an error, and after the first row of a single-row query, the remaining rows are only
    // read, not stored.
    if (!err.ok() || (single && got)) {
      continue;
    }
    // With max_rows 2, the third row stops reading here, and the two records already delivered
    // stay in dest.
    if (max_rows != 0 && delivered == max_rows) {
      conn.Abandon();
      return std::make_shared<TooManyRowsError>(max_rows);
    }
    dest.Begin();
    if (in_order) {
      const size_t bad = dest.SetRow(conn.Row());
      // bad < n means a cell was refused, and the fields after it were left unset.
      if (bad < n) {
        err = ScanError(bad, conn.ColumnName(bad));
      }
    } else {
      // Stops at the first refused column; columns with -1 are skipped.
      for (size_t i = 0; i < n && err.ok(); ++i) {
        if (field_of[i] >= 0 && !dest.Set(static_cast<size_t>(field_of[i]), conn.Text(i), conn.IsNull(i))) {
          err = ScanError(i, conn.ColumnName(i));
        }
      }
    }
    if (!err.ok()) {
      // The failed record is dropped, and err keeps any later rows from being stored.
      dest.Discard();
    } else {
      dest.Commit();
      got = true;
      ++delivered;
    }
  }
  if (!err.ok()) {
    return err;
  }
  // A single-row query with no row gives ErrNotFound; a multi-row query with no rows succeeds with
  // nothing added.
  return single && !got ? ErrNotFound() : OkError();
}

void Finish(const ContextPtr& ctx, std::string_view command, const std::string& stmt, Clock::duration took,
            const Error& err) {
  double ms = std::chrono::duration<double, std::milli>(took).count();
  logx::Extras extras{.duration_ms = ms, .fields = {}};
  if (took > kSlowThreshold) {
    logx::SlowWithf(ctx, extras, "[SQL] {}: slowcall - {}", command, stmt);
  } else {
    logx::InfoWithf(ctx, extras, "sql {}: {}", command, stmt);
  }
  // ErrNotFound is an expected outcome and is not logged as an error; the duration is observed
  // either way.
  if (!err.ok() && err != ErrNotFound()) {
    logx::Error(ctx, "stmt: " + stmt + ", error: " + ErrorText(err));
  }
  Metrics().duration->Observe(ms, {command});
}

bool Acceptable(const Error& err) {
  // Outcomes not held against the database: success, no rows, the caller's cancellation, or a
  // duplicate-key rejection.
  return err.ok() || err == ErrNotFound() || IsCanceled(err) || MysqlErrorNumber(err) == kErDupEntry;
}

}  // namespace

SqlConn::SqlConn(std::string dsn, SqlConnOptions opts)
    : dsn_(std::move(dsn)), opts_(std::move(opts)), brk_(std::make_shared<breaker::Breaker>("sql", opts_.breaker)) {}

Error SqlConn::QueryRow(const ContextPtr& ctx, Destination& out, std::string_view query, std::span<const Arg> args) {
  return Call(ctx, Method::kQueryRow, &out, query, args, nullptr);
}

Error SqlConn::QueryRows(const ContextPtr& ctx, Destination& out, std::string_view query, std::span<const Arg> args,
                         size_t max_rows) {
  return Call(ctx, Method::kQueryRows, &out, query, args, nullptr, max_rows);
}

Result<ExecResult> SqlConn::Exec(const ContextPtr& ctx, std::string_view query, std::span<const Arg> args) {
  ExecResult result;
  if (Error err = Call(ctx, Method::kExec, nullptr, query, args, &result); !err.ok()) {
    return err;
  }
  return result;
}

Error SqlConn::Call(const ContextPtr& ctx, Method method, Destination* dest, std::string_view query,
                    std::span<const Arg> args, ExecResult* result, size_t max_rows) {
  auto [sctx, span] = trace::StartSpan(ctx, "sql", trace::SpanKind::kClient);
  span->SetAttribute("sql.method", method == Method::kQueryRow    ? "QueryRow"
                                   : method == Method::kQueryRows ? "QueryRows"
                                                                  : "Exec");
  Error err;
  // Both query methods share the "queryRows" label in error counts.
  const std::string_view counted = method == Method::kExec ? "Exec" : "queryRows";
  // A refused call never reaches the pool or the database.
  if (!brk_->Allow()) {
    Metrics().errors->Inc({counted, "breaker"});
    err = breaker::ErrServiceUnavailable();
  } else {
    bool reading = false;
    // An exception is marked as a breaker failure and set on the span, and the span is ended
    // before rethrowing, since the code below would not run.
    try {
      err = Run(sctx, method, dest, query, args, result, max_rows, &reading);
    } catch (const std::exception& e) {
      brk_->MarkFailure(e.what());
      span->SetError(e.what());
      span->End();
      throw;
    } catch (...) {
      brk_->MarkFailure("unknown exception");
      span->SetError("unknown exception");
      span->End();
      throw;
    }
    // Errors met while reading rows into records are the caller's, not the
    // database's, and do not count against it.
    if (reading || Acceptable(err)) {
      brk_->MarkSuccess();
    } else {
      brk_->MarkFailure(ErrorText(err));
      // Counted beside the breaker's refusals so that one ratio shows the
      // statements the database failed, whether it was asked or not.
      Metrics().errors->Inc({counted, "failure"});
    }
  }
  // ErrNotFound is left off the span, as Finish leaves it out of the error log.
  if (!err.ok() && err != ErrNotFound()) {
    span->SetError(ErrorText(err));
  }
  span->End();
  return err;
}

Error SqlConn::Run(const ContextPtr& ctx, Method method, Destination* dest, std::string_view query,
                   std::span<const Arg> args, ExecResult* result, size_t max_rows, bool* reading) {
  // Pool and rendering failures return before timing starts, so Finish does not log them.
  auto pool = GetPool(ctx);
  if (!pool.ok()) {
    return pool.error();
  }
  // The rendered text is only for logs; Execute gets the query and args separately.
  auto stmt = RenderStatement(query, args);
  if (!stmt.ok()) {
    return stmt.error();
  }
  const char* command = method == Method::kExec ? "exec" : "query";
  auto start = Clock::now();
  // The lease lives until Run returns, so the connection goes back to the pool only after its rows
  // are consumed.
  auto lease = pool.value()->Get(ctx);
  Error err = lease.ok() ? lease.value()->Execute(ctx, query, args) : lease.error();
  // The measured time includes waiting for a connection, so a pool wait shows in the duration and
  // the slow log.
  Finish(ctx, command, stmt.value(), Clock::now() - start, err);
  if (!err.ok()) {
    return err;
  }
  DriverConn& conn = *lease.value();
  // The exec result is taken first, then any rows are drained so that the connection can go back
  // as idle; errors while draining are ignored.
  if (method == Method::kExec) {
    *result = conn.LastExec();
    // A statement that answered with rows anyway: drop them.
    for (auto next = conn.Next(ctx); next.ok() && next.value(); next = conn.Next(ctx)) {
    }
    return OkError();
  }
  *reading = true;
  // Set before ReadRows, so every error it returns, read failures included, counts as success for
  // the breaker.
  return ReadRows(ctx, conn, *dest, method == Method::kQueryRow, max_rows);
}

Result<std::shared_ptr<Pool>> SqlConn::GetPool(const ContextPtr& ctx) {
  // opts_.pool takes effect only when this call is the one that opens the dsn's pool.
  auto pool = PoolCache::Default().Get(ctx, dsn_, opts_.pool);
  if (!pool.ok()) {
    logx::Error(ctx, "Error on getting sql instance of " + DsnForLog(dsn_) + ": " + ErrorText(pool.error()));
  }
  return pool;
}

std::shared_ptr<SqlConn> NewMysql(std::string dsn) {
  return std::make_shared<SqlConn>(std::move(dsn));
}

}  // namespace platform::sql
