/*
 * Serializes the HTTP response records into JSON through a JsonWriter, writing keys in declaration
 * order. Action records are written in their view form, so owned and borrowed texts go through one
 * writer that emits the thirteen keys from a fixed shape.
 */
#include "cmd/action/api/internal/types/types.h"

namespace types {
namespace {

void WriteTexts(JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  // A missing list writes null, while an empty one writes [].
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// The keys of Action, which lists carry by the hundred.
const JsonTextObject kActionShape{
    "id",         "subjectId",         "subjectName", "subjectDescription", "subjectType", "subjectAction", "objectId",
    "objectName", "objectDescription", "ip",          "requestUrl",         "executeDate", "data"};

}  // namespace

void WriteJson(JsonWriter& w, const Action& v) {
  // The view borrows v's strings only for the length of this call.
  WriteJson(w, ActionView{v.Id, v.SubjectId, v.SubjectName, v.SubjectDescription, v.SubjectType, v.SubjectAction,
                          v.ObjectId, v.ObjectName, v.ObjectDescription, v.Ip, v.RequestUrl, v.ExecuteDate, v.Data});
}

void WriteJson(JsonWriter& w, const ActionView& v) {
  // Index i in this array pairs with key i in kActionShape, so both must keep the same
  // thirteen-entry order.
  const std::string_view values[] = {v.Id,
                                     v.SubjectId,
                                     v.SubjectName,
                                     v.SubjectDescription,
                                     v.SubjectType,
                                     v.SubjectAction,
                                     v.ObjectId,
                                     v.ObjectName,
                                     v.ObjectDescription,
                                     v.Ip,
                                     v.RequestUrl,
                                     v.ExecuteDate,
                                     v.Data};
  w.TextObject(kActionShape, values);
}

void WriteJson(JsonWriter& w, const GetActionsResponse& v) {
  w.BeginObject();
  w.Key("actions");
  // Raw text takes precedence. An empty DataJson falls back to Data, and with neither set the key
  // is null.
  if (!v.DataJson.empty()) {
    w.Raw(v.DataJson);
  } else if (v.Data) {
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

// Total is written even when both lists are null.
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
  // The data object is written first, ahead of msg, code and msgId.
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

// Both of these writers emit an empty object, {}.
void WriteJson(JsonWriter& w, const AddActionResponse&) {
  w.BeginObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UpdateActionResponse&) {
  w.BeginObject();
  w.EndObject();
}

}  // namespace types
