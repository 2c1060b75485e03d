#pragma once

#include <memory>

#include "cmd/action/rpc/action/action.h"
#include "platform/rpc/client.h"

namespace actionclient {

// The Action client over the RPC client host. Each call makes a fresh
// generated stub on the connection picked for it; stubs are cheap (they only
// hold the channel), so nothing is cached between calls.
class defaultAction : public Action {
 public:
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
};

std::shared_ptr<Action> NewAction(std::shared_ptr<platform::rpc::Client> client);

}  // namespace actionclient
