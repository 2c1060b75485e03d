#include "cmd/action/api/internal/handler/routes.h"

#include "cmd/action/api/internal/handler/handlers.h"

namespace handler {

void RegisterHandlers(platform::http::RouteRegistry& server, const std::shared_ptr<svc::ServiceContext>& svcCtx) {
  // The three routes that answer without the store or the Action service
  // never wait, so they run without a worker hand-off.
  server.AddRoutes({
      {"POST", "/add-actions", AddActionHandler(svcCtx)},
      {"GET", "/from/:name", ActionHandler(svcCtx), false},
      {"GET", "/get-actions", GetActionsHandler(svcCtx)},
      {"POST", "/get-actions-by-conditions", GetActionsByConditionsHandler(svcCtx)},
      {"GET", "/get-actions-by-ip", GetActionsByIpHandler(svcCtx)},
      {"GET", "/get-actions-by-subjectName", GetActionsBySubjectNameHandler(svcCtx), false},
      {"GET", "/get-actions-by-subjectType", GetActionsBySubjectTypeHandler(svcCtx), false},
      {"POST", "/update-actions", UpdateActionHandler(svcCtx)},
  });
}

}  // namespace handler
