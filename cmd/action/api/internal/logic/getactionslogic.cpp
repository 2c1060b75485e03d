#include <string>
#include <utility>

#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::GetActionsResponse> GetActionsLogic::GetActions(const types::GetActionsRequest& req) {
  auto rows = svcCtx_->ActionModel->GetActions(ctx_, ToFilterRow(req));
  const size_t count = rows.ok() ? rows.value().size() : 0;
  Stdout(std::to_string(count) + "\n");
  if (!rows.ok()) return rows.error();
  auto resp = std::make_shared<types::GetActionsResponse>();
  resp->Data.emplace();
  resp->Data->reserve(count);
  for (model::Action& row : rows.value()) resp->Data->push_back(FromRow(std::move(row)));
  resp->Total = static_cast<int64_t>(count);
  return resp;
}

}  // namespace logic
