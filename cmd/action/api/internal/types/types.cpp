#include "cmd/action/api/internal/types/types.h"

namespace types {
namespace {

void WriteTexts(JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteJson(JsonWriter& w, const Action& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.Id);
  w.Key("subjectId");
  w.String(v.SubjectId);
  w.Key("subjectName");
  w.String(v.SubjectName);
  w.Key("subjectDescription");
  w.String(v.SubjectDescription);
  w.Key("subjectType");
  w.String(v.SubjectType);
  w.Key("subjectAction");
  w.String(v.SubjectAction);
  w.Key("objectId");
  w.String(v.ObjectId);
  w.Key("objectName");
  w.String(v.ObjectName);
  w.Key("objectDescription");
  w.String(v.ObjectDescription);
  w.Key("ip");
  w.String(v.Ip);
  w.Key("requestUrl");
  w.String(v.RequestUrl);
  w.Key("executeDate");
  w.String(v.ExecuteDate);
  w.Key("data");
  w.String(v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GetActionsResponse& v) {
  w.BeginObject();
  w.Key("actions");
  if (v.Data) {
    w.BeginArray();
    for (const Action& a : *v.Data) WriteJson(w, a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("total");
  w.Int(v.Total);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ActionInfo& v) {
  w.BeginObject();
  w.Key("total");
  w.Int(v.Total);
  w.Key("rows");
  WriteTexts(w, v.Rows);
  w.Key("columns");
  WriteTexts(w, v.Columns);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GetActionsByConditionsResponse& v) {
  w.BeginObject();
  w.Key("data");
  WriteJson(w, v.Data);
  w.Key("msg");
  w.String(v.Msg);
  w.Key("code");
  w.Int(v.Code);
  w.Key("msgId");
  w.String(v.MsgId);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Response& v) {
  w.BeginObject();
  w.Key("message");
  w.String(v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AddActionResponse&) {
  w.BeginObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UpdateActionResponse&) {
  w.BeginObject();
  w.EndObject();
}

}  // namespace types
