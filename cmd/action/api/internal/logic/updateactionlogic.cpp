/*
 * Forwards an update request to the Action service's UpdateActionLog through ForwardWrite, which
 * prints the data text and turns a refusal into code 201.
 */
#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::UpdateActionResponse> UpdateActionLogic::UpdateAction(const types::UpdateActionRequest& req) {
  return ForwardWrite<db::UpdateActionLogRequest, types::UpdateActionResponse>(
      req, [&](const db::UpdateActionLogRequest& in) { return svcCtx_->ActionRpc->UpdateActionLog(ctx_, in); });
}

}  // namespace logic
