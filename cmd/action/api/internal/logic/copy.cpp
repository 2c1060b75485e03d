#include "cmd/action/api/internal/logic/copy.h"

#include "platform/log/log.h"

namespace logic {

void Stdout(std::string_view text) {
  if (text.empty()) return;
  platform::logx::Print(text);
}

types::Action FromMessage(db::ActionModel&& m) {
  types::Action a;
  a.Id = std::move(*m.mutable_id());
  a.SubjectId = std::move(*m.mutable_subjectid());
  a.SubjectName = std::move(*m.mutable_subjectname());
  a.SubjectDescription = std::move(*m.mutable_subjectdescription());
  a.SubjectType = std::move(*m.mutable_subjecttype());
  a.SubjectAction = std::move(*m.mutable_subjectaction());
  a.ObjectId = std::move(*m.mutable_objectid());
  a.ObjectName = std::move(*m.mutable_objectname());
  a.ObjectDescription = std::move(*m.mutable_objectdescription());
  a.Ip = std::move(*m.mutable_ip());
  a.RequestUrl = std::move(*m.mutable_requesturl());
  a.ExecuteDate = std::move(*m.mutable_executedate());
  a.Data = std::move(*m.mutable_data());
  return a;
}

model::Action ToFilterRow(const types::Action& a) {
  const auto valid = [](const std::string& s) { return model::NullString{s, true}; };
  model::Action row;
  row.Id = a.Id;
  row.SubjectId = a.SubjectId;
  row.SubjectName = valid(a.SubjectName);
  row.SubjectDescription = valid(a.SubjectDescription);
  row.SubjectType = valid(a.SubjectType);
  row.Ip = valid(a.Ip);
  row.SubjectAction = valid(a.SubjectAction);
  row.ObjectId = a.ObjectId;
  row.ObjectName = valid(a.ObjectName);
  row.ObjectDescription = valid(a.ObjectDescription);
  row.RequestUrl = valid(a.RequestUrl);
  row.ExecuteDate = valid(a.ExecuteDate);
  return row;
}

types::ActionView ToView(const model::ActionView& row) {
  const auto text = [](const model::NullStringView& s) { return s.Valid ? s.String : std::string_view(); };
  return types::ActionView{row.Id,
                           row.SubjectId,
                           text(row.SubjectName),
                           text(row.SubjectDescription),
                           text(row.SubjectType),
                           text(row.SubjectAction),
                           row.ObjectId,
                           text(row.ObjectName),
                           text(row.ObjectDescription),
                           text(row.Ip),
                           text(row.RequestUrl),
                           text(row.ExecuteDate),
                           {}};
}

}  // namespace logic
