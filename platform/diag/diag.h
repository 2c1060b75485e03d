#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/service/conf.h"

// Operator diagnostics: the metrics listener, the diagnostics server,
// per-minute statistics reports, and the stack dump and profiles written on
// signals. Every facility logs its own failures; none stops the service.
namespace platform::diag {

struct Request {
  std::string method;
  std::string path;
  std::string query;      // after '?', undecoded
  std::string remote_ip;  // peer address without port
  std::string body;

  // Value of a query parameter, or "" when absent.
  std::string Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string path;
  Handler handler;
  bool prefix = false;  // also serves paths below `path` (which ends in '/')
};

// A small HTTP/1.1 listener with its own threads: one accepting, one per
// connection up to a fixed number; further connections are closed at once.
class Listener {
 public:
  // Binds host:port (empty host: all interfaces; port 0: any free port).
  static std::shared_ptr<Listener> Start(const std::string& host, int port, std::vector<Route> routes,
                                         std::string* error);
  ~Listener();
  int Port() const;
  // Stops accepting; connections in progress finish on their own.
  void Stop();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the metrics listener when conf.Host is set and enables metrics
// recording; null when it cannot listen (logged). Listeners serve until the
// process ends unless stopped through the returned handle.
std::shared_ptr<Listener> StartPrometheus(const PrometheusConf& conf);
// Starts the diagnostics server; null when it cannot listen (logged).
std::shared_ptr<Listener> StartDevServer(const DevServerConf& conf);

// Only loopback callers may read the request-trace pages.
bool IsLoopbackCaller(std::string_view ip);

// SIGUSR1: writes the stacks of all threads to
// "$TMPDIR/<program>-<pid>-threads-<MMDDhhmmss>.dump"; returns the path, or ""
// when the file could not be created.
std::string DumpStacks();
// SIGUSR2: switches the six profiles on and off; returns whether they are on.
bool ToggleProfiling();

// Posts every per-minute statistics report to `url`.
void StartReports(const std::string& url);

// Directory of dumps and profiles: $TMPDIR, or /tmp when it is empty.
std::string DumpDir();
// Local time as MMDDhhmmss.
std::string FileStamp();
// Opens a dump or profile file for writing, created with mode 0666 (less the
// umask) or emptied. The names are predictable and the directory may be
// shared, so the file is never reached through a symbolic link and must be a
// regular file of this user with no other link. -1 with errno set (ELOOP for
// a link, EPERM for a file it must not use) otherwise.
int OpenDumpFile(const std::string& path);

}  // namespace platform::diag
