/*
 * Answers the subject-name route with a null result and no error; the request is not read.
 */
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::GetActionsResponse> GetActionsBySubjectNameLogic::GetActionsBySubjectName(
    const types::GetActionsBySubjectNameReauest&) {
  return std::shared_ptr<types::GetActionsResponse>();
}

}  // namespace logic
