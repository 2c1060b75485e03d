/*
 * Runs the peer's statements against the `action` table over a pool of MariaDB connections guarded
 * by `mu_`. Insert, Update and Select build SQL text from Columns() and pass values as bound
 * parameters to Run. Run takes a connection from Acquire, opening a new one through Connect while
 * fewer than kMaxOpen exist. Every path through Run hands the connection back with Release, marked
 * unhealthy when the error ended the session. Failures are mapped to UnavailableError,
 * DuplicateError or a plain error.
 */
#include "tools/actionpeer/store.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/sql/args.h"
#include "platform/sql/errors.h"

namespace actionpeer {
namespace {

// Equal to kMaxOpen, so any healthy connection can always go back to the idle list instead of
// being closed.
constexpr size_t kMaxIdle = Store::kMaxOpen;
constexpr unsigned kConnectTimeoutSec = 3;
constexpr unsigned kIoTimeoutSec = 10;

// Joins the backquoted column names in Columns() order; for columns id and ip this gives "`id`,
// `ip`". Insert and Select both rely on this order matching Record's order.
std::string SelectList() {
  std::string out;
  for (const auto& c : Columns()) {
    if (!out.empty()) {
      out += ", ";
    }
    out.push_back('`');
    out.append(c.column);
    out.push_back('`');
  }
  return out;
}

// Columns that may hold NULL store an empty text as NULL.
bool Nullable(std::string_view column) {
  // These three columns are always sent as text, even when empty.
  return column != "id" && column != "subject_id" && column != "object_id";
}

// Builds one bound value per column from index `skip_first` on. Update passes 1 to leave out `id`,
// then appends it itself for the WHERE clause.
std::vector<std::optional<std::string>> Args(const Record& rec, size_t skip_first) {
  std::vector<std::optional<std::string>> args;
  const auto& cols = Columns();
  for (size_t i = skip_first; i < cols.size(); ++i) {
    if (rec[i].empty() && Nullable(cols[i].column)) {
      args.emplace_back(std::nullopt);
    } else {
      args.emplace_back(rec[i]);
    }
  }
  return args;
}

}  // namespace

platform::Result<DbConfig> ParseDsn(std::string_view dsn) {
  DbConfig conf;
  // The last '@' splits account from address, so a password may itself contain '@'. The first ':'
  // in the account splits user from password, so a password may also contain ':'. Example:
  // "u:p@tcp(h:3306)/db?x" gives user u, password p, host h, port 3306 and database db.
  size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) {
    return platform::NewPlainError("dsn: missing \"@\"");
  }
  std::string_view account = dsn.substr(0, at);
  std::string_view rest = dsn.substr(at + 1);
  size_t colon = account.find(':');
  conf.user = std::string(account.substr(0, colon));
  // With no ':' the whole account is the user and the password is empty.
  conf.password = colon == std::string_view::npos ? "" : std::string(account.substr(colon + 1));
  size_t open = rest.find('(');
  size_t close = rest.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return platform::NewPlainError("dsn: expected protocol(host:port) after \"@\"");
  }
  std::string_view addr = rest.substr(open + 1, close - open - 1);
  // With no ':' in the address the whole text is the host and the port keeps its default of 3306.
  size_t pc = addr.rfind(':');
  conf.host = std::string(addr.substr(0, pc));
  if (pc != std::string_view::npos) {
    try {
      conf.port = std::stoi(std::string(addr.substr(pc + 1)));
    } catch (const std::exception&) {
      return platform::NewPlainError("dsn: bad port");
    }
  }
  std::string_view path = rest.substr(close + 1);
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  // Anything from '?' on is dropped. An empty path yields an empty database name.
  conf.database = std::string(path.substr(0, path.find('?')));
  return conf;
}

// Only idle connections are closed here, so each connection in use must have come back through
// Release first.
Store::~Store() {
  for (MYSQL* c : idle_) {
    mysql_close(c);
  }
}

platform::Result<MYSQL*> Store::Acquire() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSec);
    // Waits at most the connect time-out for either an idle connection or a free slot under
    // kMaxOpen. Release and a failed Connect both notify `returned_`.
    if (!returned_.wait_until(lock, until, [&] { return !idle_.empty() || open_ < kMaxOpen; })) {
      return platform::Error(std::make_shared<UnavailableError>("database unavailable: every connection is busy"));
    }
    if (!idle_.empty()) {
      MYSQL* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    // The slot is reserved before connecting so that the slow connect runs outside the lock
    // without letting others go over kMaxOpen.
    ++open_;
  }
  auto opened = Connect();
  if (!opened.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    // Gives the reserved slot back and wakes one waiter, which may then try to connect itself.
    --open_;
    returned_.notify_one();
  }
  return opened;
}

platform::Result<MYSQL*> Store::Connect() {
  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) {
    return platform::Error(std::make_shared<UnavailableError>("out of memory"));
  }
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSec);
  mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &kIoTimeoutSec);
  mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &kIoTimeoutSec);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Found rows rather than changed rows, so an update that changes nothing
  // still reports that its id exists.
  if (mysql_real_connect(c, conf_.host.c_str(), conf_.user.c_str(), conf_.password.c_str(), conf_.database.c_str(),
                         static_cast<unsigned>(conf_.port), nullptr, CLIENT_FOUND_ROWS) == nullptr) {
    // The message is copied before mysql_close frees the handle that owns it.
    std::string msg = std::string("database unavailable: ") + mysql_error(c);
    mysql_close(c);
    return platform::Error(std::make_shared<UnavailableError>(msg));
  }
  return c;
}

void Store::Release(MYSQL* conn, bool healthy) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection is kept only when it is healthy and the idle list has room. Otherwise its slot
    // is freed and it is closed after the lock is dropped.
    if (healthy && idle_.size() < kMaxIdle) {
      idle_.push_back(conn);
      returned_.notify_one();
      return;
    }
    --open_;
    returned_.notify_one();
  }
  mysql_close(conn);
}

platform::Error Store::Run(const std::string& sql, const std::vector<std::optional<std::string>>& args,
                           std::vector<Record>* rows, int64_t* affected) {
  auto conn = Acquire();
  if (!conn.ok()) {
    return conn.error();
  }
  MYSQL* c = conn.value();
  std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> stmt(mysql_stmt_init(c), mysql_stmt_close);
  // Reads the error from the statement, or from the connection when there is no statement. It then
  // closes the statement before the connection is released, because a released connection may
  // already be in use by another thread. A session-ending error returns the connection as
  // unhealthy, so it is closed rather than reused.
  auto fail = [&](MYSQL_STMT* s) -> platform::Error {
    unsigned code = s ? mysql_stmt_errno(s) : mysql_errno(c);
    std::string msg = s ? mysql_stmt_error(s) : mysql_error(c);
    bool lost = platform::sql::EndsSession(code, s ? mysql_stmt_sqlstate(s) : mysql_sqlstate(c));
    stmt.reset();
    Release(c, !lost);
    if (lost) {
      return std::make_shared<UnavailableError>("database unavailable: " + msg);
    }
    if (code == ER_DUP_ENTRY) {
      return std::make_shared<DuplicateError>();
    }
    return platform::NewPlainError("database error " + std::to_string(code) + ": " + msg);
  };
  if (!stmt) {
    return fail(nullptr);
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return fail(stmt.get());
  }
  // These vectors are sized once before binding, so the pointers that `binds` keeps into `lengths`
  // and `nulls` stay valid through execute.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  std::vector<my_bool> nulls(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    // A missing value is bound as NULL with no buffer.
    nulls[i] = args[i] ? 0 : 1;
    binds[i].is_null = &nulls[i];
    if (args[i]) {
      binds[i].buffer = const_cast<char*>(args[i]->data());
      lengths[i] = args[i]->size();
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
  }
  // Binding is skipped for statements without placeholders.
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) {
    return fail(stmt.get());
  }
  if (mysql_stmt_execute(stmt.get()) != 0) {
    return fail(stmt.get());
  }
  if (affected) {
    *affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt.get()));
  }
  if (rows) {
    if (mysql_stmt_store_result(stmt.get()) != 0) {
      return fail(stmt.get());
    }
    unsigned ncols = mysql_stmt_field_count(stmt.get());
    std::vector<MYSQL_BIND> out(ncols);
    std::vector<unsigned long> out_len(ncols);
    std::vector<my_bool> out_null(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      std::memset(&out[i], 0, sizeof(MYSQL_BIND));
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].length = &out_len[i];
      out[i].is_null = &out_null[i];
    }
    if (mysql_stmt_bind_result(stmt.get(), out.data()) != 0) {
      return fail(stmt.get());
    }
    while (true) {
      int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) {
        break;
      }
      // Only 1 is an error. Any other code, including the truncation report that the zero-sized
      // buffers cause, is treated as a row.
      if (rc == 1) {
        return fail(stmt.get());
      }
      // Zero-sized buffers report each column's length; fetch them one by one.
      Record rec(ncols);
      for (unsigned i = 0; i < ncols; ++i) {
        // NULL and empty columns both stay as empty texts in the record.
        if (out_null[i] || out_len[i] == 0) {
          continue;
        }
        rec[i].resize(out_len[i]);
        MYSQL_BIND col;
        std::memset(&col, 0, sizeof col);
        col.buffer_type = MYSQL_TYPE_STRING;
        col.buffer = rec[i].data();
        col.buffer_length = out_len[i];
        if (mysql_stmt_fetch_column(stmt.get(), &col, i, 0) != 0) {
          return fail(stmt.get());
        }
      }
      rows->push_back(std::move(rec));
    }
  }
  stmt.reset();
  Release(c, true);
  return platform::OkError();
}

platform::Error Store::Insert(const Record& rec) {
  std::string placeholders;
  for (size_t i = 0; i < Columns().size(); ++i) {
    // One placeholder per column. With 13 columns this is 13 "?" separated by ", ".
    placeholders += i == 0 ? "?" : ", ?";
  }
  return Run("INSERT INTO `action` (" + SelectList() + ") VALUES (" + placeholders + ")", Args(rec, 0), nullptr,
             nullptr);
}

platform::Result<int64_t> Store::Update(const Record& rec) {
  std::string sets;
  const auto& cols = Columns();
  // Every column but `id` is set. The values come in the same order as Args(rec, 1), and `id`
  // binds to the final "?".
  for (size_t i = 1; i < cols.size(); ++i) {
    sets += (i == 1 ? "`" : ", `") + std::string(cols[i].column) + "` = ?";
  }
  auto args = Args(rec, 1);
  args.emplace_back(rec[0]);
  int64_t affected = 0;
  if (platform::Error err = Run("UPDATE `action` SET " + sets + " WHERE `id` = ?", args, nullptr, &affected);
      !err.ok()) {
    return err;
  }
  // Zero means no record has that id.
  return affected;
}

platform::Result<std::vector<Record>> Store::Select(const std::vector<Condition>& conds) {
  std::string sql = "SELECT " + SelectList() + " FROM `action`";
  std::vector<std::optional<std::string>> args;
  for (size_t i = 0; i < conds.size(); ++i) {
    // COALESCE lets '' match the NULL that an empty text is stored as. A
    // value that never equals '' matches no NULL either: compared plainly,
    // the same rows come back through the column's index.
    sql += (i == 0 ? " WHERE " : " AND ");
    if (platform::sql::NeverEqualsEmpty(conds[i].value)) {
      sql += "`" + conds[i].column + "` = ?";
    } else {
      sql += "COALESCE(`" + conds[i].column + "`, '') = ?";
    }
    args.emplace_back(conds[i].value);
  }
  // With no conditions there is no WHERE, so all rows up to kMaxRows come back. Two conditions
  // give, for example, " WHERE `ip` = ? AND COALESCE(`x`, '') = ?".
  sql += " ORDER BY `id` LIMIT " + std::to_string(kMaxRows);
  std::vector<Record> rows;
  if (platform::Error err = Run(sql, args, &rows, nullptr); !err.ok()) {
    return err;
  }
  return rows;
}

}  // namespace actionpeer
