/*
 * Answers the /from/:name route with a null result and no error.
 */
#include "cmd/action/api/internal/logic/logic.h"

namespace logic {

Result<types::Response> ActionLogic::Action(const types::Request&) {
  return std::shared_ptr<types::Response>();
}

}  // namespace logic
