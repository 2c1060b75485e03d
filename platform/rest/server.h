#pragma once

#include <memory>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"

// The REST host: sets up the service environment, binds every route inside
// the request chain and serves until the orderly stop.
namespace platform::rest {

// Sets up the service environment once per process (logger, mode, metrics
// listener, tracer, statistics reports, diagnostics server). Returns the
// logger's error; optional facilities only log theirs.
Error SetUp(RestConf& conf);
// SetUp, ending the process on error.
void MustSetUp(RestConf& conf);

class Server : public http::RouteRegistry {
 public:
  // Runs MustSetUp and creates a server with an empty router.
  static std::unique_ptr<Server> MustNewServer(RestConf conf);
  ~Server() override;

  void AddRoutes(std::vector<http::Route> routes) override;
  // Binds the routes, listens and serves. Returns after an orderly stop; ends
  // the process with status 2 on any other serving error.
  void Start();
  // Runs the shutdown hooks (the tracer's flush, ...) and closes the log
  // output: the process is about to end.
  void Stop();

 private:
  explicit Server(RestConf conf);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::rest
