/*
 * Forwards an add request to the Action service's AddActionLog through ForwardWrite, which prints
 * the data text and turns a refusal into code 201.
 */
#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::AddActionResponse> AddActionLogic::AddAction(const types::AddActionRequest& req) {
  return ForwardWrite<db::AddActionLogRequest, types::AddActionResponse>(
      req, [&](const db::AddActionLogRequest& in) { return svcCtx_->ActionRpc->AddActionLog(ctx_, in); });
}

}  // namespace logic
