#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace platform::sql {
class Destination;
class SqlConn;
}  // namespace platform::sql

namespace model {

// A text that may be SQL NULL (Valid false; String is then empty).
struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};

// One row of table `action`, in column order.
struct Action {
  std::string Id;
  std::string SubjectId;
  NullString SubjectName;
  NullString SubjectDescription;
  NullString SubjectType;
  NullString Ip;
  NullString SubjectAction;
  std::string ObjectId;
  NullString ObjectName;
  NullString ObjectDescription;
  NullString RequestUrl;
  NullString ExecuteDate;
  bool operator==(const Action&) const = default;
};

// A text that may be SQL NULL, seen in place.
struct NullStringView {
  std::string_view String;
  bool Valid = false;
};

// One row of table `action` seen in the reader's buffers while it is read:
// the views end when the visit they are handed to returns.
struct ActionView {
  std::string_view Id;
  std::string_view SubjectId;
  NullStringView SubjectName;
  NullStringView SubjectDescription;
  NullStringView SubjectType;
  NullStringView Ip;
  NullStringView SubjectAction;
  std::string_view ObjectId;
  NullStringView ObjectName;
  NullStringView ObjectDescription;
  NullStringView RequestUrl;
  NullStringView ExecuteDate;
};

using ActionVisit = std::function<void(const ActionView&)>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

using platform::ContextPtr;
using platform::Error;
using platform::Result;

// The statement GetActions runs.
enum class FilterStatement {
  // One fixed statement for every filter row: each filter is switched off
  // inside it when empty, so no index can serve it and every call reads the
  // whole table.
  kFixed,
  // A statement of the filters given (equality, or at-or-before for the
  // execute date), which the table's indexes can serve; one per combination.
  kPresentFilters,
};

struct ActionModelOptions {
  FilterStatement filter = FilterStatement::kFixed;
  // Rows one GetActions may return; 0: every matching row. Beyond it the
  // statement stops being read and the call fails with the SQL facility's
  // TooManyRowsError.
  size_t max_rows = 0;
};

// The action store. Safe for concurrent use; calls block the calling worker
// thread until the database answers or the context's deadline passes.
class ActionModel {
 public:
  virtual ~ActionModel() = default;
  virtual Error Delete(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::shared_ptr<Action>> FindOne(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::shared_ptr<Action>> FindOneById(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Action>> GetActions(const ContextPtr& ctx, const Action& filter) = 0;
  // GetActions for callers that only pass the rows on: the same statement,
  // lines and errors, but each row goes to `visit` as it is read and none is
  // kept. Returns the number of rows. This default visits what GetActions
  // collects.
  virtual Result<size_t> VisitActions(const ContextPtr& ctx, const Action& filter, const ActionVisit& visit) {
    auto rows = GetActions(ctx, filter);
    if (!rows.ok()) {
      return rows.error();
    }
    const auto view = [](const NullString& n) { return NullStringView{n.String, n.Valid}; };
    for (const Action& r : rows.value()) {
      visit(ActionView{r.Id, r.SubjectId, view(r.SubjectName), view(r.SubjectDescription), view(r.SubjectType),
                       view(r.Ip), view(r.SubjectAction), r.ObjectId, view(r.ObjectName), view(r.ObjectDescription),
                       view(r.RequestUrl), view(r.ExecuteDate)});
    }
    return rows.value().size();
  }
  virtual Result<std::vector<Action>> GetActionsByIp(const ContextPtr& ctx, const std::string& ip) = 0;
  virtual Result<ExecResult> Insert(const ContextPtr& ctx, const Action& row) = 0;
  virtual Error Update(const ContextPtr& ctx, const Action& row) = 0;
};

// Column lists of the row record, computed once at start: the backquoted
// column names in field order, the select list, the insert list (without the
// automatic time stamp columns) and the set list ("`c`=?,..." without `id`).
extern const std::vector<std::string> actionFieldNames;
extern const std::string actionRows;
extern const std::string actionRowsExpectAutoSet;
extern const std::string actionRowsWithPlaceHolder;

// The working store over one table.
class defaultActionModel : public ActionModel {
 public:
  defaultActionModel(std::shared_ptr<platform::sql::SqlConn> conn, std::string table, ActionModelOptions opts = {});

  Error Delete(const ContextPtr& ctx, const std::string& id) override;
  Result<std::shared_ptr<Action>> FindOne(const ContextPtr& ctx, const std::string& id) override;
  Result<std::shared_ptr<Action>> FindOneById(const ContextPtr& ctx, const std::string& id) override;
  Result<std::vector<Action>> GetActions(const ContextPtr& ctx, const Action& filter) override;
  Result<size_t> VisitActions(const ContextPtr& ctx, const Action& filter, const ActionVisit& visit) override;
  Result<std::vector<Action>> GetActionsByIp(const ContextPtr& ctx, const std::string& ip) override;
  Result<ExecResult> Insert(const ContextPtr& ctx, const Action& row) override;
  Error Update(const ContextPtr& ctx, const Action& row) override;

 private:
  struct Statement;
  // The statement of GetActions for filter row `f`, by opts_.filter.
  void BuildFiltered(const Action& f, Statement& st) const;
  template <class Delivered>
  Error Filtered(const ContextPtr& ctx, const Action& filter, platform::sql::Destination& dest, Delivered delivered);

  std::shared_ptr<platform::sql::SqlConn> conn_;
  std::string table_;
  ActionModelOptions opts_;
  std::string select_from_;  // "select <select list> from <table>"
  // The statements over table_, formatted once.
  std::string by_ip_;
  std::string filtered_;
  std::string find_one_;
  std::string insert_;
  std::string update_;
  std::string delete_;
};

std::shared_ptr<defaultActionModel> newActionModel(std::shared_ptr<platform::sql::SqlConn> conn, std::string table,
                                                   ActionModelOptions opts = {});

}  // namespace model
