#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sql/args.h"
#include "platform/sql/dsn.h"
#include "platform/sql/record.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace platform::sql {

class Waker;
struct LoopIo;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// One client connection. Every call runs through the library's non-blocking
// API, so each wait is bounded by the caller's context: when the context ends
// the wait stops at once, the socket is shut down and the connection is
// marked broken (its protocol state is unknown; it must not be reused).
// Called on a fiber, a wait suspends the fiber on its event loop instead of
// blocking the thread.
class DriverConn {
 public:
  // Prepared statements kept per connection.
  static constexpr size_t kMaxStatements = 64;

  static Result<std::unique_ptr<DriverConn>> Open(const ContextPtr& ctx, const DsnConfig& cfg);
  ~DriverConn();
  DriverConn(const DriverConn&) = delete;
  DriverConn& operator=(const DriverConn&) = delete;

  Error Ping(const ContextPtr& ctx);
  // Prepares `query` (once per connection while it stays among the
  // kMaxStatements used last; handles are cached by their text) and executes
  // it. A result set is then read with Next().
  Error Execute(const ContextPtr& ctx, std::string_view query, std::span<const Arg> args);
  // Columns of the current result set (0 after a statement without one).
  size_t ColumnCount() const;
  std::string_view ColumnName(size_t i) const;
  // Steps to the next row: true with a row, false at the end of the result.
  Result<bool> Next(const ContextPtr& ctx);
  std::string_view Text(size_t i) const;
  bool IsNull(size_t i) const;
  // Every column of the current row, in result order; good until the next
  // call of Next().
  std::span<const Cell> Row() const;
  ExecResult LastExec() const { return last_exec_; }

  // The rest of the current result set is not wanted: the connection is
  // shut down when it is closed, so that the server stops sending, and it is
  // never lent again.
  void Abandon() { broken_ = true; }
  // Unusable: close instead of reusing.
  bool Broken() const { return broken_; }
  // Broken because the server or the network ended the session (rather than
  // because a wait of ours was cut short): other connections to the same
  // server may have met the same end.
  bool SessionEnded() const { return session_ended_; }
  // No result set is left unread.
  bool Idle() const { return current_ == nullptr; }
  // An idle connection that the server closed (or that has unread bytes)
  // shows as readable.
  bool Alive() const;
  Clock::time_point Created() const { return created_; }

 private:
  struct Stmt;

  DriverConn(const DsnConfig& cfg, MYSQL* mysql);
  template <class Start, class Cont>
  Error Run(const ContextPtr& ctx, Start start, Cont cont, std::optional<Clock::time_point> limit = std::nullopt);
  const std::shared_ptr<LoopIo>& AttachLoop();
  template <class Cont>
  void Abort(int status, Cont cont);
  Error Simple(const ContextPtr& ctx, const std::string& sql);
  Error ConnError();
  Error StmtError(Stmt& s);
  Error SessionError(unsigned number, const char* sqlstate, const char* message);
  Result<Stmt*> Prepare(const ContextPtr& ctx, std::string_view query);
  void CloseLeastUsed(const ContextPtr& ctx);

  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  MYSQL* mysql_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<LoopIo> loop_io_;  // the socket on the event loop of the fiber that last waited
  bool connected_ = false;
  Clock::time_point created_;
  bool broken_ = false;
  bool session_ended_ = false;
  bool stuck_ = false;  // an aborted call did not unwind; the handle is leaked
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Stmt>, TextHash, std::equal_to<>> stmts_;
  uint64_t uses_ = 0;                 // statements run, for the least recently used
  std::vector<MYSQL_STMT*> orphans_;  // freed after the connection closes
  Stmt* current_ = nullptr;           // statement whose result set is being read
  ExecResult last_exec_;
};

}  // namespace platform::sql
