#pragma once

#include <memory>

#include "model/actionmodel_gen.h"
#include "model/vars.h"

namespace model {

// The store handed out as ActionModel; room for hand-written operations next
// to the generated ones, to which every call is forwarded.
class customActionModel : public ActionModel {
 public:
  explicit customActionModel(std::shared_ptr<defaultActionModel> model) : model_(std::move(model)) {}

  Error Delete(const ContextPtr& ctx, const std::string& id) override { return model_->Delete(ctx, id); }
  Result<std::shared_ptr<Action>> FindOne(const ContextPtr& ctx, const std::string& id) override {
    return model_->FindOne(ctx, id);
  }
  Result<std::shared_ptr<Action>> FindOneById(const ContextPtr& ctx, const std::string& id) override {
    return model_->FindOneById(ctx, id);
  }
  Result<std::vector<Action>> GetActions(const ContextPtr& ctx, const Action& filter) override {
    return model_->GetActions(ctx, filter);
  }
  Result<size_t> VisitActions(const ContextPtr& ctx, const Action& filter, const ActionVisit& visit) override {
    return model_->VisitActions(ctx, filter, visit);
  }
  Result<std::vector<Action>> GetActionsByIp(const ContextPtr& ctx, const std::string& ip) override {
    return model_->GetActionsByIp(ctx, ip);
  }
  Result<ExecResult> Insert(const ContextPtr& ctx, const Action& row) override { return model_->Insert(ctx, row); }
  Error Update(const ContextPtr& ctx, const Action& row) override { return model_->Update(ctx, row); }

 private:
  std::shared_ptr<defaultActionModel> model_;
};

// The store over table `action` of the given connection.
std::shared_ptr<ActionModel> NewActionModel(std::shared_ptr<platform::sql::SqlConn> conn, ActionModelOptions opts = {});

}  // namespace model
