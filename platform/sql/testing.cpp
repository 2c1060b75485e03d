/*
 * Test helpers for a MySQL-protocol server whose address comes from environment variables.
 * CreateTestDatabase makes a uniquely named database and loads a schema file into it one statement
 * at a time, and DropDatabase removes it; ExecText opens a new connection for each statement.
 * CaptureLog must run before LogText. CapturedOutput sends descriptor 1 to a temporary file from
 * construction until Finish or destruction, then reads the file back and deletes it.
 */
#include "platform/sql/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/log/log.h"
#include "platform/sql/sqlconn.h"

namespace platform::sql::testing {
namespace {

// An unset variable gives the fallback, but a variable that is set and empty gives the empty
// string.
std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

Error ExecText(const std::string& dsn, const std::string& sql) {
  SqlConn conn(dsn);
  auto r = conn.Exec(Context::Background(), sql, {});
  return r.error();
}

}  // namespace

bool HaveServer() {
  return !Env("ACTION_TEST_MYSQL_PORT").empty();
}

std::string ServerDsn(std::string_view dbname, std::string_view params) {
  std::string dsn = "root@tcp(" + Env("ACTION_TEST_MYSQL_HOST", "127.0.0.1") + ":" + Env("ACTION_TEST_MYSQL_PORT") +
                    ")/" + std::string(dbname);
  if (!params.empty()) {
    dsn.append("?").append(params);
  }
  return dsn;
}

Result<std::string> CreateTestDatabase(std::string_view prefix) {
  std::random_device rd;
  // The pid plus a random number below 100000 keeps concurrent test processes apart; for example,
  // prefix "t" in process 4242 may give "t_4242_317".
  std::string name = std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
  if (Error err = ExecText(ServerDsn(""), "CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8mb4"); !err.ok()) {
    return err;
  }
  std::string path = Env("ACTION_TEST_SCHEMA", "etc/schema.sql");
  std::ifstream in(path);
  if (!in) {
    return NewError("cannot read schema " + path);
  }
  // Statements end with ";"; the schema's own database lines are skipped in
  // favour of the fresh database.
  std::stringstream text;
  for (std::string line; std::getline(in, line);) {
    // Only whole lines starting with "--" are dropped; a "--" that follows code on the same line
    // stays in the text.
    if (line.rfind("--", 0) != 0) {
      text << line << "\n";
    }
  }
  std::string all = text.str();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    // The piece after the last ';' runs to the end of the text, and start then jumps to the end,
    // which ends the loop.
    std::string stmt = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? all.size() : end + 1;
    size_t first = stmt.find_first_not_of(" \t\r\n");
    // Pieces holding only whitespace, such as the newline after the final ';', are skipped.
    if (first == std::string::npos) {
      continue;
    }
    stmt = stmt.substr(first);
    if (stmt.rfind("CREATE DATABASE", 0) == 0 || stmt.rfind("USE ", 0) == 0) {
      continue;
    }
    if (Error err = ExecText(ServerDsn(name), stmt); !err.ok()) {
      return err;
    }
  }
  return name;
}

Error DropDatabase(const std::string& name) {
  return ExecText(ServerDsn(""), "DROP DATABASE IF EXISTS `" + name + "`");
}

void CaptureLog() {
  LogConf conf;
  conf.Level = "info";
  logx::SetUpForTest(conf);
}

std::string LogText() {
  logx::Flush();
  std::string text;
  for (const auto& line : logx::TakeCapturedForTest()) {
    text += line;
  }
  return text;
}

CapturedOutput::CapturedOutput() {
  static std::atomic<int> seq{0};
  // The static counter keeps paths distinct between captures in one process, and the pid keeps
  // them distinct between processes.
  path_ = Env("TMPDIR", "/tmp") + "/sql-capture-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  logx::Flush();
  std::fflush(stdout);
  std::FILE* f = std::fopen(path_.c_str(), "w");
  // The original descriptor 1 is kept for Finish. After dup2 the FILE can be closed, because
  // descriptor 1 still holds the file open.
  saved_out_ = ::dup(1);
  ::dup2(::fileno(f), 1);
  std::fclose(f);
}

CapturedOutput::~CapturedOutput() {
  Finish();
}

std::string CapturedOutput::Finish() {
  if (done_) {
    return text_;
  }
  done_ = true;
  // Buffered log and stdio output is pushed into the file before descriptor 1 is pointed back at
  // the saved one.
  logx::Flush();
  std::fflush(stdout);
  ::dup2(saved_out_, 1);
  ::close(saved_out_);
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  text_ = s.str();
  std::remove(path_.c_str());
  return text_;
}

}  // namespace platform::sql::testing
