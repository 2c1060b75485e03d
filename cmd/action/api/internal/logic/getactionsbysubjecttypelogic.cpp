/*
 * Answers the subject-type route with a null result and no error; the request is not read.
 */
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::GetActionsResponse> GetActionsBySubjectTypeLogic::GetActionsBySubjectType(
    const types::GetActionsBySubjectTypeRequest&) {
  return std::shared_ptr<types::GetActionsResponse>();
}

}  // namespace logic
