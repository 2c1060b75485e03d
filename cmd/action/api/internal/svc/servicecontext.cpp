/*
 * Builds the shared service context at start-up. It copies the configuration, opens the MySQL
 * store behind the action model and builds the Action service client.
 */
#include "cmd/action/api/internal/svc/servicecontext.h"

#include "cmd/action/rpc/action/default_action.h"
#include "model/actionmodel.h"
#include "platform/discov/resolvers.h"
#include "platform/rpc/client.h"
#include "platform/service/fatal.h"
#include "platform/sql/sqlconn.h"

namespace svc {

std::shared_ptr<ServiceContext> NewServiceContext(const config::Config& c) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = c;
  auto conn = platform::sql::NewMysql(c.Mysql.DataSource);
  // IndexedFilters chooses between the two filter statements, and MaxRows becomes the model's row
  // bound.
  ctx->ActionModel = model::NewActionModel(
      conn,
      {.filter = c.Mysql.IndexedFilters ? model::FilterStatement::kPresentFilters : model::FilterStatement::kFixed,
       .max_rows = static_cast<size_t>(c.Mysql.MaxRows)});
  // The client names its peers by target; discovery and balancing decide
  // what a target resolves to.
  platform::discov::InstallResolvers();
  auto client = platform::rpc::Client::New(c.ActionRpc);
  // Fatal is reached before value() is read, so a failed client never reaches ctx.
  if (!client.ok()) platform::service::Fatal(client.error());
  ctx->ActionRpc = actionclient::NewAction(client.value());
  return ctx;
}

}  // namespace svc
