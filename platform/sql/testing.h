#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

// Helpers for tests that run against the MariaDB server named by
// ACTION_TEST_MYSQL_HOST / ACTION_TEST_MYSQL_PORT.
namespace platform::sql::testing {

// Whether a test server is configured.
bool HaveServer();
// "root@tcp(host:port)/dbname" followed by "?params" when given.
std::string ServerDsn(std::string_view dbname, std::string_view params = {});
// Creates a database with a unique name starting with `prefix` and loads the
// tables of ACTION_TEST_SCHEMA (or etc/schema.sql) into it.
Result<std::string> CreateTestDatabase(std::string_view prefix);
Error DropDatabase(const std::string& name);
// Keeps log lines (info level and up) in memory for LogText().
void CaptureLog();
// The log lines written since the last call, as one text.
std::string LogText();

// Collects what the process writes to its standard output.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Stops capturing (once) and returns everything written since the start.
  std::string Finish();

 private:
  int saved_out_ = -1;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

}  // namespace platform::sql::testing
