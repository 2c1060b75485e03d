#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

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

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

using platform::ContextPtr;
using platform::Error;
using platform::Result;

// The action store. Safe for concurrent use; calls block the calling worker
// thread until the database answers or the context's deadline passes.
class ActionModel {
 public:
  virtual ~ActionModel() = default;
  virtual Error Delete(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::shared_ptr<Action>> FindOne(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::shared_ptr<Action>> FindOneById(const ContextPtr& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Action>> GetActions(const ContextPtr& ctx, const Action& filter) = 0;
  virtual Result<std::vector<Action>> GetActionsByIp(const ContextPtr& ctx, const std::string& ip) = 0;
  virtual Result<ExecResult> Insert(const ContextPtr& ctx, const Action& row) = 0;
  virtual Error Update(const ContextPtr& ctx, const Action& row) = 0;
};

}  // namespace model
