#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::GetActionsResponse> GetActionsByIpLogic::GetActionsByIp(const types::GetActionsByIpRequest& req) {
  db::GetActionLogByIpRequest in;
  in.set_ip(req.Ip);
  auto reply = svcCtx_->ActionRpc->GetActionLogByIp(ctx_, in);
  if (!reply.ok()) return reply.error();
  auto resp = std::make_shared<types::GetActionsResponse>();
  // An empty reply still shows as an empty list, never null.
  resp->Data.emplace();
  if (const auto& out = reply.value()) {
    resp->Total = out->total();
    resp->Data->reserve(out->data_size());
    for (db::ActionModel& m : *out->mutable_data()) resp->Data->push_back(FromMessage(std::move(m)));
  }
  return resp;
}

}  // namespace logic
