#pragma once

#include <memory>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "platform/http/exchange.h"

namespace handler {

// Adds the service's eight routes, each bound to `svcCtx`, in one call.
void RegisterHandlers(platform::http::RouteRegistry& server, const std::shared_ptr<svc::ServiceContext>& svcCtx);

}  // namespace handler
