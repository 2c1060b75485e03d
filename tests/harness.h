#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Starts the real service binary (and other programs) in a temporary folder
// and talks to it over real sockets.
namespace testing_harness {

std::string BinDir();         // ACTION_TEST_BIN_DIR or the build dir of this test
std::string ServiceBinary();  // .../cmd/action/api/action
int FreePort();
std::string MakeTempDir(const std::string& prefix);
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
std::optional<std::string> Env(const char* name);

class Process {
 public:
  // Runs argv with cwd; stdout and stderr go to files in `dir`.
  Process(std::vector<std::string> argv, const std::string& dir, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit status (or 128+signal) once the process ended; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` shows up in stdout or stderr.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Runs `sql` with the mariadb client against host:port as root, in database
// `db` (none when empty); false when the client fails.
bool Sql(const std::string& host, const std::string& port, const std::string& db, const std::string& sql);
// (Re)creates database `db` holding the schema of ACTION_TEST_SCHEMA.
bool CreateDatabase(const std::string& host, const std::string& port, const std::string& db);
// A database of its own on the test MariaDB (ACTION_TEST_MYSQL_HOST and
// _PORT, schema ACTION_TEST_SCHEMA), the local Action peer over it and the
// service calling both, each on a fresh loopback port.
struct ServiceStack {
  // False when the environment names no test database.
  static bool Available();
  // Starts the three; `extra_config` is appended to the service's file and
  // `mysql_config` (lines indented by two blanks) to its Mysql section. An
  // empty answer on success, else what failed.
  std::string Start(const std::string& name, const std::string& extra_config = {},
                    const std::string& mysql_config = {});

  std::string mysql_host, mysql_port, dir, db;
  int peer_port = 0, http_port = 0;
  std::unique_ptr<Process> peer, service;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport error, empty on success
};

HttpResponse Http(const std::string& method, const std::string& url, const std::string& body = {},
                  const std::vector<std::string>& headers = {}, long timeout_ms = 10000);

}  // namespace testing_harness
