#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/breaker/breaker.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sql/args.h"
#include "platform/sql/driver.h"
#include "platform/sql/errors.h"
#include "platform/sql/pool.h"
#include "platform/sql/record.h"

namespace platform::sql {

struct SqlConnOptions {
  // Used by whichever connection object first opens the data source.
  PoolLimits pool;
  breaker::Options breaker;
};

// A lazy handle on a MySQL data source. Nothing is opened until the first
// statement; the pool it then opens (checked with a ping) is shared
// process-wide by every SqlConn of the same data-source string, and a failed
// opening is forgotten so that the next statement tries again. Each SqlConn
// guards its statements with its own breaker. Safe for concurrent use.
class SqlConn {
 public:
  explicit SqlConn(std::string dsn, SqlConnOptions opts = {});

  // Fills `out` from the first row; ErrNotFound() when there is none.
  Error QueryRow(const ContextPtr& ctx, Destination& out, std::string_view query, std::span<const Arg> args);
  // Delivers every row in result order. On error, the rows read before it
  // have been delivered. With `max_rows` above 0, a result of more rows
  // stops being read after that many (the connection is closed, not reused)
  // and the call fails with TooManyRowsError.
  Error QueryRows(const ContextPtr& ctx, Destination& out, std::string_view query, std::span<const Arg> args,
                  size_t max_rows = 0);
  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view query, std::span<const Arg> args);

  template <class T>
  Error QueryRow(const ContextPtr& ctx, T& out, const Record<T>& type, std::string_view query,
                 std::span<const Arg> args) {
    RowInto<T> dest(type, out);
    return QueryRow(ctx, dest, query, args);
  }
  template <class T>
  Error QueryRows(const ContextPtr& ctx, std::vector<T>& out, const Record<T>& type, std::string_view query,
                  std::span<const Arg> args, size_t max_rows = 0) {
    RowsInto<T> dest(type, out);
    return QueryRows(ctx, dest, query, args, max_rows);
  }

  breaker::Breaker& Breaker() { return *brk_; }

 private:
  enum class Method { kQueryRow, kQueryRows, kExec };

  Error Call(const ContextPtr& ctx, Method method, Destination* dest, std::string_view query, std::span<const Arg> args,
             ExecResult* result, size_t max_rows = 0);
  Error Run(const ContextPtr& ctx, Method method, Destination* dest, std::string_view query, std::span<const Arg> args,
            ExecResult* result, size_t max_rows, bool* reading);
  Result<std::shared_ptr<Pool>> GetPool(const ContextPtr& ctx);

  const std::string dsn_;
  const SqlConnOptions opts_;
  std::shared_ptr<breaker::Breaker> brk_;
};

std::shared_ptr<SqlConn> NewMysql(std::string dsn);

}  // namespace platform::sql
