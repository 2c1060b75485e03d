#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "cmd/action/api/internal/logic/copy.h"
#include "cmd/action/api/internal/logic/logic.h"
#include "common/constants/errors.h"
#include "platform/sql/errors.h"

namespace logic {
namespace {

// A list beyond the operator's row bound is the client's to narrow: it gets
// the bad-request code with the bound, and the log keeps the store's error.
platform::Error Refused(const platform::Error& err) {
  auto too_many = platform::FindInChain<platform::sql::TooManyRowsError>(err);
  if (!too_many) return err;
  return platform::Wrap(
      constants::NewError(30400, "查询结果超过" + std::to_string(too_many->Limit()) + "行，请缩小查询条件"),
      platform::ErrorText(err));
}

}  // namespace

Result<types::GetActionsResponse> GetActionsLogic::GetActions(const types::GetActionsRequest& req) {
  // The list is only ever written out, so each row is encoded straight from
  // the reader's buffers into blocks that the envelope and the socket write
  // take over as they are. Answers of one route are alike in size: the last
  // one tells how large the first block should be (a rare huge one does not
  // make every later answer start that large).
  constexpr size_t kMaxRoom = size_t{1} << 20;
  static std::atomic<size_t> last_size{0};
  auto resp = std::make_shared<types::GetActionsResponse>();
  platform::httpx::JsonWriter w(resp->DataJson, std::min(last_size.load(std::memory_order_relaxed), kMaxRoom));
  w.BeginArray();
  const platform::Result<size_t> count = svcCtx_->ActionModel->VisitActions(
      ctx_, ToFilterRow(req), [&w](const model::ActionView& row) { types::WriteJson(w, ToView(row)); });
  w.EndArray();  // the text is complete: DataJson holds exactly it
  Stdout(std::to_string(count.ok() ? count.value() : 0) + "\n");
  if (!count.ok()) return Refused(count.error());
  last_size.store(resp->DataJson.size(), std::memory_order_relaxed);
  resp->Total = static_cast<int64_t>(count.value());
  return resp;
}

}  // namespace logic
