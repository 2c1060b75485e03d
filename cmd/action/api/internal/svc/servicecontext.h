#pragma once

#include <memory>

#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/rpc/action/action.h"
#include "model/actionmodel_gen.h"

namespace svc {

// Shared by every handler, read-only after start-up.
struct ServiceContext {
  config::Config Config;
  std::shared_ptr<model::ActionModel> ActionModel;
  std::shared_ptr<actionclient::Action> ActionRpc;
};

// Builds the context; ends the process when the Action client cannot be built.
std::shared_ptr<ServiceContext> NewServiceContext(const config::Config& c);

}  // namespace svc
