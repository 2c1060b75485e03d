/*
 * Converts between the protobuf action messages, the store's rows and the HTTP records, and writes
 * single texts to the log stream.
 */
#include "cmd/action/api/internal/logic/copy.h"

#include "platform/log/log.h"

namespace logic {

void Stdout(std::string_view text) {
  // An empty text makes no write at all.
  if (text.empty()) return;
  platform::logx::Print(text);
}

// The braces are positional, so they must follow ActionView's field order from Id to Data. The
// views point into the message's strings, so the message must outlive the returned view.
types::ActionView ToView(const db::ActionModel& m) {
  return types::ActionView{m.id(),
                           m.subjectid(),
                           m.subjectname(),
                           m.subjectdescription(),
                           m.subjecttype(),
                           m.subjectaction(),
                           m.objectid(),
                           m.objectname(),
                           m.objectdescription(),
                           m.ip(),
                           m.requesturl(),
                           m.executedate(),
                           m.data()};
}

model::Action ToFilterRow(const types::Action& a) {
  const auto valid = [](const std::string& s) { return model::NullString{s, true}; };
  model::Action row;
  // Id, SubjectId and ObjectId are assigned as they are, unlike the text columns wrapped below.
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

}  // namespace logic
