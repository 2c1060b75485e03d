#pragma once

#include <chrono>
#include <memory>

#include "cmd/action/rpc/db/action.grpc.pb.h"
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
// A delay, when set, holds every call that long before it is served (or until
// the caller gives up), so that clients can be tried against a slow peer.
namespace actionpeer {

class ActionPeerService final : public ::action::Action::Service {
 public:
  explicit ActionPeerService(DbConfig conf, std::chrono::milliseconds delay = {})
      : store_(std::move(conf)), delay_(delay) {}

  grpc::Status Ping(grpc::ServerContext* ctx, const ::action::Request* in, ::action::Response* out) override;
  grpc::Status AddActionLog(grpc::ServerContext* ctx, const ::action::AddActionLogRequest* in,
                            ::action::AddActionLogResponse* out) override;
  grpc::Status GetActionLogByIp(grpc::ServerContext* ctx, const ::action::GetActionLogByIpRequest* in,
                                ::action::GetActionLogByIpResponse* out) override;
  grpc::Status GetActionsByConditions(grpc::ServerContext* ctx, const ::action::GetActionsByConditionsRequest* in,
                                      ::action::GetActionsByConditionsResponse* out) override;
  grpc::Status UpdateActionLog(grpc::ServerContext* ctx, const ::action::UpdateActionLogRequest* in,
                               ::action::UpdateActionLogResponse* out) override;

 private:
  // false when the caller went away while the call was held.
  bool Hold(grpc::ServerContext* ctx) const;

  Store store_;
  std::chrono::milliseconds delay_;
};

}  // namespace actionpeer
