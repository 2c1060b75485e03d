/*
 * Builds the HTTP handler for each of the service's routes from one shared template. Make decodes
 * the request record with platform::httpx::Parse, which finds the field table from the record
 * type. If decoding fails, it answers 400 with the error text and stops. Otherwise it hands the
 * request context, the shared service context and the record to the route's serve callback. That
 * callback builds a new logic object and returns its Result, which result::HttpResult turns into
 * the response.
 */
#include "cmd/action/api/internal/handler/handlers.h"

#include <type_traits>

#include "cmd/action/api/internal/logic/logic.h"
#include "cmd/action/api/internal/types/types.h"
#include "common/result/httpresult.h"
#include "platform/httpx/decoder.h"

namespace handler {
namespace {

// The steps every route shares; `serve(ctx, svcCtx, request)` makes the
// route's logic object and runs its operation.
template <class Request, class Serve>
RouteHandler Make(const SvcPtr& svcCtx, Serve serve) {
  // The service context is captured as a shared_ptr copy, so it stays alive for as long as the
  // handler does.
  return [svcCtx, serve](platform::http::Exchange& ex) {
    // A new record for each exchange, so no field value from an earlier request carries over.
    Request req;
    if (platform::Error err = platform::httpx::Parse(ex, req); !err.ok()) {
      platform::httpx::WriteError(ex.resp, 400, platform::ErrorText(err));
      return;
    }
    auto res = serve(ex.ctx, svcCtx, req);
    using Reply = std::remove_cvref_t<decltype(res.value())>;
    // On failure the value is never read, and a null reply goes out along with the error.
    result::HttpResult(ex, ex.resp, res.ok() ? res.value() : Reply(), res.error());
  };
}

}  // namespace

RouteHandler AddActionHandler(const SvcPtr& svcCtx) {
  return Make<types::AddActionRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewAddActionLogic(ctx, s).AddAction(req);
  });
}

RouteHandler ActionHandler(const SvcPtr& svcCtx) {
  return Make<types::Request>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewActionLogic(ctx, s).Action(req);
  });
}

RouteHandler GetActionsHandler(const SvcPtr& svcCtx) {
  return Make<types::GetActionsRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewGetActionsLogic(ctx, s).GetActions(req);
  });
}

RouteHandler GetActionsByConditionsHandler(const SvcPtr& svcCtx) {
  return Make<types::GetActionsByConditionsRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewGetActionsByConditionsLogic(ctx, s).GetActionsByConditions(req);
  });
}

RouteHandler GetActionsByIpHandler(const SvcPtr& svcCtx) {
  return Make<types::GetActionsByIpRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewGetActionsByIpLogic(ctx, s).GetActionsByIp(req);
  });
}

RouteHandler GetActionsBySubjectNameHandler(const SvcPtr& svcCtx) {
  return Make<types::GetActionsBySubjectNameReauest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewGetActionsBySubjectNameLogic(ctx, s).GetActionsBySubjectName(req);
  });
}

RouteHandler GetActionsBySubjectTypeHandler(const SvcPtr& svcCtx) {
  return Make<types::GetActionsBySubjectTypeRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewGetActionsBySubjectTypeLogic(ctx, s).GetActionsBySubjectType(req);
  });
}

RouteHandler UpdateActionHandler(const SvcPtr& svcCtx) {
  return Make<types::UpdateActionRequest>(svcCtx, [](const auto& ctx, const auto& s, const auto& req) {
    return logic::NewUpdateActionLogic(ctx, s).UpdateAction(req);
  });
}

}  // namespace handler
