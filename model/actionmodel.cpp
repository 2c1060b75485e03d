/*
 * Builds the store for table `action` by wrapping the generated model in customActionModel.
 */
#include "model/actionmodel.h"

namespace model {

std::shared_ptr<ActionModel> NewActionModel(std::shared_ptr<platform::sql::SqlConn> conn, ActionModelOptions opts) {
  return std::make_shared<customActionModel>(newActionModel(std::move(conn), "`action`", opts));
}

}  // namespace model
