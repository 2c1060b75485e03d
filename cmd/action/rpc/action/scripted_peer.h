/*
 * Runs a real gRPC server for tests and records each call it gets while a test-set script decides
 * the answer. The constructor starts the server on a port chosen by the OS. Each service override
 * passes its call to Handle, which stores a SeenCall, counts the arrival and wakes waiters, then
 * runs the current script outside the lock and finally notes whether the call was cancelled. Tests
 * set the script first, then make calls, then use WaitForCalls before reading Calls.
 */
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/action/rpc/db/action.grpc.pb.h"
#include "platform/core/mutex.h"

// A real gRPC server on 127.0.0.1:0 implementing action.Action whose answers
// each test scripts. It records what every call brought: method, metadata,
// the deadline it was given and the request.
namespace actionclient::testing {

// One record per call. It is added before the script runs, and only `cancelled` is filled in after
// the script returns.
struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  // Also none when more than 24 hours were left, which Handle treats as having no deadline.
  std::optional<std::chrono::milliseconds> timeout;  // none: no deadline
  std::string request;                               // serialised
  bool cancelled = false;
};

class ScriptedPeer final : public ::action::Action::Service {
 public:
  // Answers one call: may fill `resp`, sleep, or watch ctx for cancellation.
  using Script = std::function<grpc::Status(grpc::ServerContext* ctx, const google::protobuf::Message& req,
                                            google::protobuf::Message* resp)>;

  ScriptedPeer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the OS pick the port; BuildAndStart writes the port it chose into port_, and
    // Address reads it from there.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Calls still running after the one-second grace are cancelled, so a script that sleeps longer
  // than that sees its context cancelled.
  ~ScriptedPeer() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetScript(Script s) {
    platform::MutexLock lock(mu_);
    script_ = std::move(s);
  }
  // Returns a copy. For a call whose script is still running, `cancelled` is still false.
  std::vector<SeenCall> Calls() {
    platform::MutexLock lock(mu_);
    return calls_;
  }
  // Blocks until `n` calls have arrived (or 10 s pass).
  bool WaitForCalls(size_t n) {
    // arrived_ rises when a call is recorded, not when it finishes, so a true result can come
    // while scripts are still running; false means 10 s passed with fewer than `n` calls.
    platform::UniqueLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return arrived_ >= n; });
  }

  grpc::Status Ping(grpc::ServerContext* c, const ::action::Request* in, ::action::Response* out) override {
    return Handle("Ping", c, *in, out);
  }
  grpc::Status AddActionLog(grpc::ServerContext* c, const ::action::AddActionLogRequest* in,
                            ::action::AddActionLogResponse* out) override {
    return Handle("AddActionLog", c, *in, out);
  }
  grpc::Status GetActionLogByIp(grpc::ServerContext* c, const ::action::GetActionLogByIpRequest* in,
                                ::action::GetActionLogByIpResponse* out) override {
    return Handle("GetActionLogByIp", c, *in, out);
  }
  grpc::Status GetActionsByConditions(grpc::ServerContext* c, const ::action::GetActionsByConditionsRequest* in,
                                      ::action::GetActionsByConditionsResponse* out) override {
    return Handle("GetActionsByConditions", c, *in, out);
  }
  grpc::Status UpdateActionLog(grpc::ServerContext* c, const ::action::UpdateActionLogRequest* in,
                               ::action::UpdateActionLogResponse* out) override {
    return Handle("UpdateActionLog", c, *in, out);
  }

 private:
  grpc::Status Handle(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message& req,
                      google::protobuf::Message* resp) {
    SeenCall seen;
    seen.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // With a client deadline of 500 ms and 3 ms spent in transit, this records about 497 ms.
    auto left = ctx->deadline() - std::chrono::system_clock::now();
    if (left < std::chrono::hours(24)) {
      seen.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    }
    seen.request = req.SerializeAsString();
    Script script;
    size_t index = 0;
    {
      platform::MutexLock lock(mu_);
      // The script is copied under the lock and run without it, so a script that blocks does not
      // stop SetScript, Calls or other calls from being recorded.
      script = script_;
      // calls_ only grows, so this index still names this call after the script runs, even if
      // other calls were appended meanwhile.
      index = calls_.size();
      calls_.push_back(seen);
      ++arrived_;
    }
    cv_.notify_all();
    // With no script the call succeeds and the response keeps its default values.
    grpc::Status st = script ? script(ctx, req, resp) : grpc::Status::OK;
    platform::MutexLock lock(mu_);
    calls_[index].cancelled = ctx->IsCancelled();
    return st;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  Script script_ ABSL_GUARDED_BY(mu_);
  std::vector<SeenCall> calls_ ABSL_GUARDED_BY(mu_);
  size_t arrived_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace actionclient::testing
