#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/conf/conf.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/transport/call_queue.h"
#include "platform/transport/conn.h"

// The RPC client host: one dial target, its connections and the chain every
// unary call passes through (tracing, call log, metrics, breaker, deadline,
// credentials).
//
// Threading: a call returns when it has ended, bounded by the deadline and
// cancelled through the caller's context. The transport is gRPC's
// completion-queue API with one thread taking the ends (call_queue.h): a
// calling fiber is suspended meanwhile (its event loop serves others) and a
// plain thread waits. The client itself keeps no per-call state, and takes
// only a short lock to look up a method's call name, so any number of callers
// share it.
namespace platform::rpc {

// The transport step of one call: starts the request on `channel` under `cc`
// (typically StartUnary with a generated stub's prepared call) and has `done`
// called when it ends.
using Invoker =
    std::function<void(grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& channel, CallDone done)>;

class Client {
 public:
  // Builds the target, dials it within 3 seconds and, unless NonBlock, waits
  // for a ready connection. Start-up must not go on without it: callers
  // print the error and exit.
  static Result<std::shared_ptr<Client>> New(const RpcClientConf& conf);

  const std::string& Target() const { return target_; }

  // One unary call of `method` ("/package.Service/Method") through the
  // enabled stages. On success `resp` holds the reply; errors are
  // StatusError values or the breaker's "circuit breaker is open".
  Error Invoke(const ContextPtr& ctx, std::string_view method, const google::protobuf::Message& req,
               google::protobuf::Message* resp, const Invoker& invoker) const;

  Client(RpcClientConf conf, std::string target, std::shared_ptr<Conn> conn);

 private:
  Error Traced(const ContextPtr& ctx, std::string_view method, const google::protobuf::Message& req,
               google::protobuf::Message* resp, const Invoker& invoker) const;
  Error Logged(const ContextPtr& ctx, std::string_view method, const std::string& call_name,
               const google::protobuf::Message& req, google::protobuf::Message* resp, const Invoker& invoker) const;
  Error Guarded(const ContextPtr& ctx, const std::string& call_name, const google::protobuf::Message& req,
                google::protobuf::Message* resp, const Invoker& invoker) const;
  Error Send(const ContextPtr& ctx, const google::protobuf::Message& req, const Invoker& invoker) const;
  // The call's name for the breaker and the call log, built once per method
  // (it cleans a path); `spare` holds it when the table is full.
  const std::string& NameOf(std::string_view method, std::string* spare) const;

  RpcClientConf conf_;
  std::string target_;
  std::shared_ptr<Conn> conn_;
  std::string peer_ip_;
  std::string peer_port_;
  mutable std::mutex names_mu_;
  mutable std::map<std::string, std::string, std::less<>> names_;  // method -> call name
};

// Converts a finished call's status into an error (null for OK), decoding the
// details from its binary trailer.
Error FromGrpcStatus(const grpc::Status& status);

// Whether every string field (recursively) holds valid UTF-8.
bool ValidUtf8Strings(const google::protobuf::Message& msg);

// The message in the one-line text format used by the call log.
std::string OneLine(const google::protobuf::Message& msg);

}  // namespace platform::rpc
