#pragma once

#include <memory>

#include "cmd/action/rpc/db/action.pb.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

// The Action service client used by the endpoint logic. The generated
// messages live in the proto package `action`; `db` names them here.
namespace db = ::action;

namespace actionclient {

using platform::ContextPtr;
using platform::Result;

// Calls return at the reply, the deadline or a cancellation of ctx (a calling
// fiber is suspended meanwhile, a plain thread blocks). Errors are platform::rpc::StatusError values (or the
// breaker's plain "circuit breaker is open").
class Action {
 public:
  virtual ~Action() = default;
  virtual Result<std::shared_ptr<db::Response>> Ping(const ContextPtr& ctx, const db::Request& in) = 0;
  virtual Result<std::shared_ptr<db::AddActionLogResponse>> AddActionLog(const ContextPtr& ctx,
                                                                         const db::AddActionLogRequest& in) = 0;
  virtual Result<std::shared_ptr<db::GetActionLogByIpResponse>> GetActionLogByIp(
      const ContextPtr& ctx, const db::GetActionLogByIpRequest& in) = 0;
  virtual Result<std::shared_ptr<db::GetActionsByConditionsResponse>> GetActionsByConditions(
      const ContextPtr& ctx, const db::GetActionsByConditionsRequest& in) = 0;
  virtual Result<std::shared_ptr<db::UpdateActionLogResponse>> UpdateActionLog(
      const ContextPtr& ctx, const db::UpdateActionLogRequest& in) = 0;
};

}  // namespace actionclient
