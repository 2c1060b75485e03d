#pragma once

#include <mysql.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "tools/actionpeer/conditions.h"

// MariaDB access of the peer: prepared statements only, over a bounded pool
// of connections that are opened on demand, so the peer starts (and keeps
// answering with errors) while the database is not reachable.
namespace actionpeer {

struct DbConfig {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user = "root";
  std::string password;
  std::string database = "action";
};

// "user:password@tcp(host:port)/database?options" (options are ignored).
platform::Result<DbConfig> ParseDsn(std::string_view dsn);

// One record: the 13 texts in the order of Columns().
using Record = std::vector<std::string>;

// Errors that mean "could not reach the database" rather than "the
// statement failed".
class UnavailableError : public platform::ErrorBase {
 public:
  explicit UnavailableError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// A duplicate primary key on insert.
class DuplicateError : public platform::ErrorBase {
 public:
  std::string Message() const override { return "duplicate id"; }
};

class Store {
 public:
  static constexpr int kMaxRows = 1000;
  // Connections open at once; a statement beyond them waits for one to come
  // back, at most the connect time-out.
  static constexpr int kMaxOpen = 32;

  explicit Store(DbConfig conf) : conf_(std::move(conf)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  platform::Error Insert(const Record& rec);
  // Number of rows the id matched.
  platform::Result<int64_t> Update(const Record& rec);
  // Rows matching every condition (an empty list matches all), ordered by
  // id, at most kMaxRows.
  platform::Result<std::vector<Record>> Select(const std::vector<Condition>& conds);

 private:
  platform::Result<MYSQL*> Acquire();
  platform::Result<MYSQL*> Connect();
  void Release(MYSQL* conn, bool healthy);
  // Prepares and runs one statement; fills `rows` when it returns columns.
  platform::Error Run(const std::string& sql, const std::vector<std::optional<std::string>>& args,
                      std::vector<Record>* rows, int64_t* affected);

  DbConfig conf_;
  platform::Mutex mu_;
  platform::CondVar returned_;
  std::vector<MYSQL*> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace actionpeer
