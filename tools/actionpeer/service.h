#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cmd/action/rpc/db/action.grpc.pb.h"
#include "platform/exec/worker_pool.h"
#include "tools/actionpeer/store.h"

// A local Action service over the `action` table, for development and tests.
//
// Answers:
//   AddActionLog      inserts the record (an empty id gets a random one);
//                     success false with a msg when the id exists.
//   UpdateActionLog   updates every field by id; success false with a msg
//                     when no record has that id.
//   GetActionLogByIp  the records of the ip ordered by id; total = their count.
//   GetActionsByConditions
//                     conditions in the language of conditions.h; rows are
//                     JSON objects keyed by the field names, columns are the
//                     field names, code 200 and msg "ok". Conditions that do
//                     not parse are answered with status OK, code 400 and the
//                     reason in msg, so callers see them as a business result.
//   Ping              pong = ping.
// A database that cannot be reached gives status UNAVAILABLE; any other
// database failure INTERNAL. At most Store::kMaxRows records are returned.
// A delay, when set, holds every call that long before it is served, so that
// clients can be tried against a slow peer. A held call costs a timer, not a
// thread, so thousands can wait at once; the database work then runs on a
// bounded pool of workers.
namespace actionpeer {

class ActionPeerService final : public ::action::Action::CallbackService {
 public:
  explicit ActionPeerService(DbConfig conf, std::chrono::milliseconds delay = {});
  // The server must have been shut down first.
  ~ActionPeerService() override;

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const ::action::Request* in,
                                 ::action::Response* out) override;
  grpc::ServerUnaryReactor* AddActionLog(grpc::CallbackServerContext* ctx, const ::action::AddActionLogRequest* in,
                                         ::action::AddActionLogResponse* out) override;
  grpc::ServerUnaryReactor* GetActionLogByIp(grpc::CallbackServerContext* ctx,
                                             const ::action::GetActionLogByIpRequest* in,
                                             ::action::GetActionLogByIpResponse* out) override;
  grpc::ServerUnaryReactor* GetActionsByConditions(grpc::CallbackServerContext* ctx,
                                                   const ::action::GetActionsByConditionsRequest* in,
                                                   ::action::GetActionsByConditionsResponse* out) override;
  grpc::ServerUnaryReactor* UpdateActionLog(grpc::CallbackServerContext* ctx,
                                            const ::action::UpdateActionLogRequest* in,
                                            ::action::UpdateActionLogResponse* out) override;

 private:
  // Answers the call with what `work` returns, run on a worker once the
  // delay has passed; a caller that went away meanwhile is answered
  // CANCELLED without any work.
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, std::function<grpc::Status()> work);
  void Run(grpc::CallbackServerContext* ctx, grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work);

  grpc::Status Add(const ::action::AddActionLogRequest& in, ::action::AddActionLogResponse* out);
  grpc::Status Update(const ::action::UpdateActionLogRequest& in, ::action::UpdateActionLogResponse* out);
  grpc::Status ByIp(const ::action::GetActionLogByIpRequest& in, ::action::GetActionLogByIpResponse* out);
  grpc::Status ByConditions(const ::action::GetActionsByConditionsRequest& in,
                            ::action::GetActionsByConditionsResponse* out);

  Store store_;
  std::chrono::milliseconds delay_;
  platform::exec::WorkerPool workers_;
  boost::asio::io_context timers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_timers_;
  std::thread timer_thread_;
};

}  // namespace actionpeer
