#include "cmd/action/api/internal/handler/routes.h"

#include "cmd/action/api/internal/handler/handlers.h"

namespace handler {

void RegisterHandlers(platform::http::RouteRegistry& server, const std::shared_ptr<svc::ServiceContext>& svcCtx) {
  server.AddRoutes({
      {"POST", "/add-actions", AddActionHandler(svcCtx)},
      {"GET", "/from/:name", ActionHandler(svcCtx)},
      {"GET", "/get-actions", GetActionsHandler(svcCtx)},
      {"POST", "/get-actions-by-conditions", GetActionsByConditionsHandler(svcCtx)},
      {"GET", "/get-actions-by-ip", GetActionsByIpHandler(svcCtx)},
      {"GET", "/get-actions-by-subjectName", GetActionsBySubjectNameHandler(svcCtx)},
      {"GET", "/get-actions-by-subjectType", GetActionsBySubjectTypeHandler(svcCtx)},
      {"POST", "/update-actions", UpdateActionHandler(svcCtx)},
  });
}

}  // namespace handler
