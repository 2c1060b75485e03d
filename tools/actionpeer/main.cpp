// actionpeer: a local Action service over the MariaDB table `action`.
//
//   actionpeer [--listen host:port] [--dsn user:pass@tcp(host:port)/db]
//              [--mysql-host H] [--mysql-port P] [--mysql-user U]
//              [--mysql-password PW] [--mysql-db DB] [--delay-ms N]
//
// --delay-ms holds every call N milliseconds before serving it (a slow peer).
// Prints "actionpeer listening on <host:port>" once it serves (a port of 0
// picks a free one) and stops on SIGINT or SIGTERM.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tools/actionpeer/service.h"

namespace {

constexpr const char* kUsage =
    "usage: actionpeer [--listen host:port] [--dsn user:pass@tcp(host:port)/db]\n"
    "                  [--mysql-host H] [--mysql-port P] [--mysql-user U] [--mysql-password PW] [--mysql-db DB]\n"
    "                  [--delay-ms N]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "actionpeer: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  actionpeer::DbConfig db;
  long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      return Usage("missing value of " + flag);
    }
    std::string value = argv[++i];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--dsn") {
      auto parsed = actionpeer::ParseDsn(value);
      if (!parsed.ok()) {
        return Usage(parsed.error().Message());
      }
      db = parsed.value();
    } else if (flag == "--mysql-host") {
      db.host = value;
    } else if (flag == "--mysql-port") {
      db.port = std::atoi(value.c_str());
    } else if (flag == "--mysql-user") {
      db.user = value;
    } else if (flag == "--mysql-password") {
      db.password = value;
    } else if (flag == "--mysql-db") {
      db.database = value;
    } else if (flag == "--delay-ms") {
      char* end = nullptr;
      delay_ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || delay_ms < 0) {
        return Usage("bad value of --delay-ms: " + value);
      }
    } else {
      return Usage("unknown flag " + flag);
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  actionpeer::ActionPeerService service(db, std::chrono::milliseconds(delay_ms));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "actionpeer: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  std::printf("actionpeer listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
