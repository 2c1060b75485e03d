#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/test_ports.h"
#include "platform/transport/conn.h"
#include "platform/transport/proto/ping.grpc.pb.h"
#include "platform/transport/status.h"

// Test helpers: a real gRPC peer on a free loopback port that answers Ping
// with its own address, and one call through a Conn the way the RPC client
// makes it.
namespace platform::testing {

class PingPeer : public Pinger::Service {
 public:
  explicit PingPeer(const std::string& host = "127.0.0.1", int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    address_ = host + ":" + std::to_string(port_);
  }
  ~PingPeer() override { Stop(); }

  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
      server_.reset();
    }
  }

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int calls() const { return calls_.load(); }

  grpc::Status Ping(grpc::ServerContext*, const PingRequest*, PingReply* resp) override {
    calls_.fetch_add(1);
    resp->set_pong(address_);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::string address_;
  std::atomic<int> calls_{0};
  std::unique_ptr<grpc::Server> server_;
};

// A loopback address where nothing listens.
inline std::string ClosedAddress() {
  return "127.0.0.1:" + std::to_string(platform::testing::UnusedLoopbackPort());
}

inline ContextPtr WithDeadlineIn(Clock::duration d) {
  return Context::Background()->WithDeadline(Clock::now() + d).first;
}

// Picks a connection and pings over it; the reply is the peer's address.
inline Result<std::string> Ping(rpc::Conn& conn, const ContextPtr& ctx) {
  auto picked = conn.Pick(ctx);
  if (!picked.ok()) {
    return picked.error();
  }
  grpc::ClientContext cc;
  if (auto deadline = ctx->Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() + (*deadline - Clock::now()));
  }
  PingRequest req;
  PingReply resp;
  auto start = Clock::now();
  grpc::Status status = Pinger::NewStub(picked.value().channel)->Ping(&cc, req, &resp);
  if (picked.value().done) {
    picked.value().done(status, Clock::now() - start);
  }
  if (!status.ok()) {
    return rpc::NewStatusError(static_cast<int>(status.error_code()), status.error_message());
  }
  return resp.pong();
}

// Polls `cond` every 20 ms until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond, Clock::duration limit = std::chrono::seconds(20)) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace platform::testing
