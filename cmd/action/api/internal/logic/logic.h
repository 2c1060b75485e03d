/*
 * Declares one logic class per route. All of them hold the request context and the service context
 * through LogicBase. The New factories below are what the handlers call, once per request. Add and
 * update forward to the Action service through ForwardWrite. GetActions reads the store through
 * ActionModel. The by-IP and by-conditions queries call the Action service.
 */
#pragma once

#include <memory>

#include "cmd/action/api/internal/svc/servicecontext.h"
#include "cmd/action/api/internal/types/types.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

// One logic object per route, made for one request from the request's
// context (passed on to every RPC and store call) and the shared service
// context. A null result with no error means "no data".
namespace logic {

// Either a failure or a shared pointer to the route's response record; the handlers rely on the
// pointer form to send a null reply when there is an error.
template <class T>
using Result = platform::Result<std::shared_ptr<T>>;

// Holds what every route method needs. The derived classes add no state of their own and inherit
// this constructor.
class LogicBase {
 public:
  LogicBase(platform::ContextPtr ctx, std::shared_ptr<svc::ServiceContext> svcCtx)
      : ctx_(std::move(ctx)), svcCtx_(std::move(svcCtx)) {}

 protected:
  platform::ContextPtr ctx_;
  // Shares ownership of the service context with the handler that made the object.
  std::shared_ptr<svc::ServiceContext> svcCtx_;
};

// AddAction sends the record to the Action service's AddActionLog.
class AddActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::AddActionResponse> AddAction(const types::AddActionRequest& req);
};

class UpdateActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::UpdateActionResponse> UpdateAction(const types::UpdateActionRequest& req);
};

// GetActions uses the whole request as a filter over the store rather than calling the Action
// service.
class GetActionsLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::GetActionsResponse> GetActions(const types::GetActionsRequest& req);
};

// Queries by address through the Action service's GetActionLogByIp.
class GetActionsByIpLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::GetActionsResponse> GetActionsByIp(const types::GetActionsByIpRequest& req);
};

// Returns the service's own message, code and message id along with the data table.
class GetActionsByConditionsLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::GetActionsByConditionsResponse> GetActionsByConditions(const types::GetActionsByConditionsRequest& req);
};

// The three routes below answer success with no data.
class ActionLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::Response> Action(const types::Request& req);
};

class GetActionsBySubjectNameLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::GetActionsResponse> GetActionsBySubjectName(const types::GetActionsBySubjectNameReauest& req);
};

class GetActionsBySubjectTypeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;
  Result<types::GetActionsResponse> GetActionsBySubjectType(const types::GetActionsBySubjectTypeRequest& req);
};

// Each factory moves both pointers into a new object and returns it by value.
inline AddActionLogic NewAddActionLogic(platform::ContextPtr ctx, std::shared_ptr<svc::ServiceContext> svcCtx) {
  return AddActionLogic(std::move(ctx), std::move(svcCtx));
}
inline UpdateActionLogic NewUpdateActionLogic(platform::ContextPtr ctx, std::shared_ptr<svc::ServiceContext> svcCtx) {
  return UpdateActionLogic(std::move(ctx), std::move(svcCtx));
}
inline GetActionsLogic NewGetActionsLogic(platform::ContextPtr ctx, std::shared_ptr<svc::ServiceContext> svcCtx) {
  return GetActionsLogic(std::move(ctx), std::move(svcCtx));
}
inline GetActionsByIpLogic NewGetActionsByIpLogic(platform::ContextPtr ctx,
                                                  std::shared_ptr<svc::ServiceContext> svcCtx) {
  return GetActionsByIpLogic(std::move(ctx), std::move(svcCtx));
}
inline GetActionsByConditionsLogic NewGetActionsByConditionsLogic(platform::ContextPtr ctx,
                                                                  std::shared_ptr<svc::ServiceContext> svcCtx) {
  return GetActionsByConditionsLogic(std::move(ctx), std::move(svcCtx));
}
inline ActionLogic NewActionLogic(platform::ContextPtr ctx, std::shared_ptr<svc::ServiceContext> svcCtx) {
  return ActionLogic(std::move(ctx), std::move(svcCtx));
}
inline GetActionsBySubjectNameLogic NewGetActionsBySubjectNameLogic(platform::ContextPtr ctx,
                                                                    std::shared_ptr<svc::ServiceContext> svcCtx) {
  return GetActionsBySubjectNameLogic(std::move(ctx), std::move(svcCtx));
}
inline GetActionsBySubjectTypeLogic NewGetActionsBySubjectTypeLogic(platform::ContextPtr ctx,
                                                                    std::shared_ptr<svc::ServiceContext> svcCtx) {
  return GetActionsBySubjectTypeLogic(std::move(ctx), std::move(svcCtx));
}

}  // namespace logic
