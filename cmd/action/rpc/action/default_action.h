/*
 * Implements Action by forwarding each of its five RPCs through a shared platform::rpc::Client,
 * and NewAction wraps such a client as an Action. For each call the client picks a connection, and
 * the stub for that channel comes from the stubs cache, so stubs are reused across calls on the
 * same channel.
 */
#pragma once

#include <memory>

#include "cmd/action/rpc/action/action.h"
#include "cmd/action/rpc/db/action.grpc.pb.h"
#include "platform/rpc/client.h"
#include "platform/transport/stub_cache.h"

namespace actionclient {

// The Action client over the RPC client host. Each call goes out on the
// connection picked for it, through that connection's generated stub.
class defaultAction : public Action {
 public:
  // The client is held by shared ownership; several Action objects may use one client.
  explicit defaultAction(std::shared_ptr<platform::rpc::Client> client) : cli(std::move(client)) {}

  Result<std::shared_ptr<db::Response>> Ping(const ContextPtr& ctx, const db::Request& in) override;
  Result<std::shared_ptr<db::AddActionLogResponse>> AddActionLog(const ContextPtr& ctx,
                                                                 const db::AddActionLogRequest& in) override;
  Result<std::shared_ptr<db::GetActionLogByIpResponse>> GetActionLogByIp(
      const ContextPtr& ctx, const db::GetActionLogByIpRequest& in) override;
  Result<std::shared_ptr<db::GetActionsByConditionsResponse>> GetActionsByConditions(
      const ContextPtr& ctx, const db::GetActionsByConditionsRequest& in) override;
  Result<std::shared_ptr<db::UpdateActionLogResponse>> UpdateActionLog(const ContextPtr& ctx,
                                                                       const db::UpdateActionLogRequest& in) override;

  std::shared_ptr<platform::rpc::Client> cli;
  // Maps each channel to the generated stub used for calls on it, looked up on every call.
  platform::rpc::StubCache<db::Action::Stub> stubs;
};

// Returns the client as the Action interface.
std::shared_ptr<Action> NewAction(std::shared_ptr<platform::rpc::Client> client);

}  // namespace actionclient
