/*
 * Test support that runs real programs and talks to them over real sockets. Process starts a child
 * with posix_spawn, sends its output to numbered files in a folder, and reaps it once, keeping the
 * exit status. WaitForPort and WaitForOutput poll until a listener or a log line appears. Sql
 * feeds statements to the mariadb client, and Http makes one libcurl request. ServiceStack::Start
 * ties these together in a fixed order: database from the schema, then the peer, then the config
 * file and the service, each waited on before the next.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/core/test_ports.h"

extern char** environ;

namespace testing_harness {

// An empty value counts as unset, so a variable exported as "" makes Available false, just as a
// missing one does.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string BinDir() {
  if (auto v = Env("ACTION_TEST_BIN_DIR")) return *v;
  // ACTION_BUILD_DIR is a macro fixed at build time, so tests find their binaries without any
  // environment set.
  return ACTION_BUILD_DIR;
}

std::string ServiceBinary() {
  return BinDir() + "/cmd/action/api/action";
}

int FreePort() {
  return platform::testing::UnusedLoopbackPort();
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  // The folder it creates is named by the filled-in buffer, for example /tmp/action-e2e. followed
  // by six random characters.
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

void WriteFile(const std::string& path, const std::string& text) {
  // trunc makes each write replace the whole file, so a rewritten config never keeps lines from an
  // earlier one.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A missing or unreadable file reads as an empty string, so Stdout polled early just finds
  // nothing yet.
  ss << f.rdbuf();
  return ss.str();
}

Process::Process(std::vector<std::string> argv, const std::string& dir, std::map<std::string, std::string> env) {
  // The static counter gives each Process made in this test binary its own stdout.N and stderr.N,
  // so the peer and the service never share a log file.
  static int counter = 0;
  int n = counter++;
  out_path_ = dir + "/stdout." + std::to_string(n);
  err_path_ = dir + "/stderr." + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from /dev/null, so a child that reads standard input sees end of input at once and
  // never blocks.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts in dir, so relative arguments such as c.yaml resolve inside the temp folder.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> envs;
  // Inherited entries whose name is given in env are dropped here and the new values appended
  // below. Each name therefore appears exactly once, with the caller's value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Children must start with default signal handling even if the test runner changed it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn does no PATH search, so argv[0] must be a path to the binary. On failure pid_
  // stays -1, and Signal and the destructor then do nothing.
  if (::posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  // A child that was never reaped is killed and waited for, so no process or zombie outlives its
  // Process object.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG makes this a poll, repeated every 10 ms until the deadline.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as is, and a death by signal becomes 128 plus the signal; SIGTERM
      // (15) gives 143. The status is cached because a reaped pid cannot be waited for again.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() {
  // A zero timeout means a single poll. If the child has ended, this call reaps it and caches its
  // status.
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::string Process::Stdout() const {
  return ReadFile(out_path_);
}
std::string Process::Stderr() const {
  return ReadFile(err_path_);
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Both files are read whole on each round, every 20 ms, so a needle is found however the child
    // split its writes.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A fresh socket is made for each try and always closed. Success means something accepts on
    // the loopback port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
// Returning the full byte count tells libcurl all data was taken; any other count would end the
// transfer with an error.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
// libcurl calls this once per header line. The status line and the closing blank line have no
// colon and are skipped. Names are stored in lower case, and a repeated name keeps its last value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}
}  // namespace

bool Sql(const std::string& host, const std::string& port, const std::string& db, const std::string& sql) {
  // The SQL goes to the client's stdin, and --no-defaults ignores local option files. An empty db
  // leaves only a trailing blank, so no database is selected.
  std::string cmd = "mariadb --no-defaults --protocol=TCP -h" + host + " -P" + port + " -uroot " + db;
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  std::fwrite(sql.data(), 1, sql.size(), p);
  // pclose returns the client's wait status, which is zero only when it exited with 0.
  return ::pclose(p) == 0;
}

bool CreateDatabase(const std::string& host, const std::string& port, const std::string& db) {
  auto path = Env("ACTION_TEST_SCHEMA");
  if (!path) return false;
  std::string schema = ReadFile(*path);
  // The schema names the database `action`; both statements are rewritten so it builds the
  // per-test database. The DROP placed first makes a rerun with the same name start empty.
  schema = std::regex_replace(schema, std::regex("CREATE DATABASE IF NOT EXISTS `action`"),
                              "CREATE DATABASE IF NOT EXISTS `" + db + "`");
  schema = std::regex_replace(schema, std::regex("USE `action`"), "USE `" + db + "`");
  return Sql(host, port, "", "DROP DATABASE IF EXISTS `" + db + "`;\n" + schema);
}

bool ServiceStack::Available() {
  return Env("ACTION_TEST_MYSQL_HOST") && Env("ACTION_TEST_MYSQL_PORT") && Env("ACTION_TEST_SCHEMA");
}

std::string ServiceStack::Start(const std::string& name, const std::string& extra_config,
                                const std::string& mysql_config) {
  using namespace std::chrono_literals;
  if (!Available()) return "no test database";
  mysql_host = *Env("ACTION_TEST_MYSQL_HOST");
  mysql_port = *Env("ACTION_TEST_MYSQL_PORT");
  dir = MakeTempDir("action-" + name);
  // The process id in the name keeps test binaries running at the same time on separate databases.
  db = "action_" + name + "_" + std::to_string(::getpid());
  if (!CreateDatabase(mysql_host, mysql_port, db)) return "cannot create database " + db;
  // The peer starts first because the service's config names its endpoint.
  peer_port = FreePort();
  peer = std::make_unique<Process>(
      std::vector<std::string>{BinDir() + "/tools/actionpeer/actionpeer", "--listen",
                               "127.0.0.1:" + std::to_string(peer_port), "--mysql-host", mysql_host, "--mysql-port",
                               mysql_port, "--mysql-user", "root", "--mysql-db", db},
      dir);
  if (!WaitForPort(peer_port, 10s)) return "peer did not start: " + peer->Stderr();
  http_port = FreePort();
  // mysql_config is placed right after DataSource, so its lines indented by two blanks join the
  // Mysql section. extra_config comes last, at the top level.
  WriteFile(dir + "/c.yaml", "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(http_port) +
                                 "\nMysql:\n  DataSource: root:@tcp(" + mysql_host + ":" + mysql_port + ")/" + db +
                                 "\n" + mysql_config +
                                 "CacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n  TovuTokenExpire: 1\n"
                                 "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" +
                                 std::to_string(peer_port) + "\n" + extra_config);
  service = std::make_unique<Process>(std::vector<std::string>{ServiceBinary(), "-f", "c.yaml"}, dir);
  if (!WaitForPort(http_port, 10s)) return "service did not start: " + service->Stderr();
  return {};
}

HttpResponse Http(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, long timeout_ms) {
  HttpResponse r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // CUSTOMREQUEST sends the given verb even when a body is attached, so a GET can carry a JSON
  // body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD answer never sends.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // NOSIGNAL keeps libcurl's timeout handling from using signals, which is needed when calls come
  // from threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  // After a transport failure, error holds libcurl's text and status stays 0 when no response
  // arrived.
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (hs) curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace testing_harness
