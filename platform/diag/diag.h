#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/context.h"

// Operator diagnostics: the metrics listener, the diagnostics server,
// per-minute statistics reports, and the stack dump and profiles written on
// signals. Every facility logs its own failures; none stops the service.
namespace platform::diag {

struct Request {
  std::string method;
  std::string path;       // decoded and cleaned
  std::string query;      // after '?', undecoded
  std::string remote_ip;  // peer address without port
  std::string body;
  ContextPtr ctx;  // cancelled when the caller goes away

  // Sleeps for `d`, or less when the caller goes away first: false then.
  bool Wait(std::chrono::milliseconds d) const;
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
  bool prefix = false;  // also serves the pages one segment below `path` (which ends in '/')
  // Sleeps or reads files: runs on the pages' worker pool (at most a few at
  // once, process-wide), never on the listener's I/O thread.
  bool blocking = false;
};

// A listener on the HTTP server of platform/http with one I/O thread of its
// own. A request must arrive whole within a deadline, connections are
// bounded (at the bound the one waiting longest for its client makes room),
// and the routes answer every method.
class Listener {
 public:
  // Binds host:port (empty host: all interfaces; port 0: any free port; a
  // port outside 0..65535 is an error).
  static Result<std::shared_ptr<Listener>> Start(const std::string& host, int64_t port, std::vector<Route> routes);
  ~Listener();
  int Port() const;
  // Stops accepting, closes idle connections and waits for the pages in
  // progress.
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
