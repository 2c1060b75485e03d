#pragma once

#include <memory>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "platform/http/exchange.h"

// One handler per route: decode the request record (400 with a plain-text
// message on failure, and nothing else), run the route's logic, and answer
// with the envelope.
namespace handler {

using platform::http::RouteHandler;
using SvcPtr = std::shared_ptr<svc::ServiceContext>;

RouteHandler AddActionHandler(const SvcPtr& svcCtx);
RouteHandler ActionHandler(const SvcPtr& svcCtx);
RouteHandler GetActionsHandler(const SvcPtr& svcCtx);
RouteHandler GetActionsByConditionsHandler(const SvcPtr& svcCtx);
RouteHandler GetActionsByIpHandler(const SvcPtr& svcCtx);
RouteHandler GetActionsBySubjectNameHandler(const SvcPtr& svcCtx);
RouteHandler GetActionsBySubjectTypeHandler(const SvcPtr& svcCtx);
RouteHandler UpdateActionHandler(const SvcPtr& svcCtx);

}  // namespace handler
