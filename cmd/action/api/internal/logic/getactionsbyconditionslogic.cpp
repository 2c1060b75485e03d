/*
 * Passes the conditions text to the Action service's GetActionsByConditions. It copies the reply's
 * message, code, message id and data table into the HTTP record.
 */
#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {
namespace {

// An empty list, like a missing one, is left absent (shown as null).
std::optional<std::vector<std::string>> ListOrNone(const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

Result<types::GetActionsByConditionsResponse> GetActionsByConditionsLogic::GetActionsByConditions(
    const types::GetActionsByConditionsRequest& req) {
  db::GetActionsByConditionsRequest in;
  in.set_conditions(req.Conditions);
  auto reply = svcCtx_->ActionRpc->GetActionsByConditions(ctx_, in);
  // An RPC failure is passed up unchanged.
  if (!reply.ok()) return reply.error();
  auto resp = std::make_shared<types::GetActionsByConditionsResponse>();
  const auto& out = reply.value();
  // A null reply yields an empty record: empty texts, code 0 and null lists.
  if (!out) return resp;
  resp->Msg = out->msg();
  resp->Code = out->code();
  resp->MsgId = out->msgid();
  // Without data, Total stays 0 and both lists stay absent.
  if (out->has_data()) {
    resp->Data.Total = out->data().total();
    resp->Data.Rows = ListOrNone(out->data().rows());
    resp->Data.Columns = ListOrNone(out->data().columns());
  }
  return resp;
}

}  // namespace logic
