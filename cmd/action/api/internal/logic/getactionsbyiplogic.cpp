#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::GetActionsResponse> GetActionsByIpLogic::GetActionsByIp(const types::GetActionsByIpRequest& req) {
  db::GetActionLogByIpRequest in;
  in.set_ip(req.Ip);
  auto reply = svcCtx_->ActionRpc->GetActionLogByIp(ctx_, in);
  if (!reply.ok()) return reply.error();
  auto resp = std::make_shared<types::GetActionsResponse>();
  // The records are encoded straight from the reply; an empty reply still
  // shows as an empty list, never null.
  platform::httpx::JsonWriter w(resp->DataJson);
  w.BeginArray();
  if (const auto& out = reply.value()) {
    resp->Total = out->total();
    for (const db::ActionModel& m : out->data()) types::WriteJson(w, ToView(m));
  }
  w.EndArray();  // the text is complete: DataJson holds exactly it
  return resp;
}

}  // namespace logic
