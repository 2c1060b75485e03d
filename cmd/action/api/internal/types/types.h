#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body.h"
#include "platform/httpx/decoder.h"
#include "platform/httpx/json_writer.h"

// The HTTP records: what requests decode into and what the envelope's `data`
// carries. Writers emit every key, in field order.
namespace types {

using platform::httpx::JsonTextObject;
using platform::httpx::JsonWriter;

struct Action {
  std::string Id;
  std::string SubjectId;
  std::string SubjectName;
  std::string SubjectDescription;
  std::string SubjectType;
  std::string SubjectAction;
  std::string ObjectId;
  std::string ObjectName;
  std::string ObjectDescription;
  std::string Ip;
  std::string RequestUrl;
  std::string ExecuteDate;
  std::string Data;
  bool operator==(const Action&) const = default;
};

// An Action's texts seen where they lie (a row as it is read), so that it
// can be written without copying them first.
struct ActionView {
  std::string_view Id;
  std::string_view SubjectId;
  std::string_view SubjectName;
  std::string_view SubjectDescription;
  std::string_view SubjectType;
  std::string_view SubjectAction;
  std::string_view ObjectId;
  std::string_view ObjectName;
  std::string_view ObjectDescription;
  std::string_view Ip;
  std::string_view RequestUrl;
  std::string_view ExecuteDate;
  std::string_view Data;
};

// The embedded Action's keys stand at the top level of the body.
struct AddActionRequest : Action {};
struct UpdateActionRequest : Action {};
// The same thirteen fields as Action, every one optional (a filter).
struct GetActionsRequest : Action {};

struct GetActionsByConditionsRequest {
  std::string Conditions;
};

struct GetActionsByIpRequest {
  std::string Ip;
};

struct GetActionsBySubjectNameReauest {
  std::string SubjectName;
};

struct GetActionsBySubjectTypeRequest {
  std::string SubjectType;
};

struct Request {
  std::string Name;
};

struct GetActionsResponse {
  std::optional<std::vector<Action>> Data;  // "actions"; null when there is no list
  int64_t Total = 0;
  // The list already written as a JSON array of Action records, in place of
  // Data when not empty: the rows were encoded as they were read, and the
  // envelope takes its blocks over without copying them.
  platform::http::Body DataJson;
};

struct ActionInfo {
  int32_t Total = 0;
  std::optional<std::vector<std::string>> Rows;     // any value; here a list of texts or null
  std::optional<std::vector<std::string>> Columns;  // null when there is no list
};

struct GetActionsByConditionsResponse {
  ActionInfo Data;
  std::string Msg;
  int32_t Code = 0;
  std::string MsgId;
};

struct Response {
  std::string Message;
};

struct AddActionResponse {};
struct UpdateActionResponse {};

void WriteJson(JsonWriter& w, const Action& v);
void WriteJson(JsonWriter& w, const ActionView& v);
void WriteJson(JsonWriter& w, const GetActionsResponse& v);
void WriteJson(JsonWriter& w, const ActionInfo& v);
void WriteJson(JsonWriter& w, const GetActionsByConditionsResponse& v);
void WriteJson(JsonWriter& w, const Response& v);
void WriteJson(JsonWriter& w, const AddActionResponse& v);
void WriteJson(JsonWriter& w, const UpdateActionResponse& v);

// Decoding tables, found by platform::httpx::Parse.
using platform::httpx::Field;
using platform::httpx::Source;

template <class R>
constexpr std::array<Field<R>, 13> ActionFields(bool required) {
  return {{
      {"id", &R::Id, Source::kJson, required},
      {"subjectId", &R::SubjectId, Source::kJson, required},
      {"subjectName", &R::SubjectName, Source::kJson, required},
      {"subjectDescription", &R::SubjectDescription, Source::kJson, required},
      {"subjectType", &R::SubjectType, Source::kJson, required},
      {"subjectAction", &R::SubjectAction, Source::kJson, required},
      {"objectId", &R::ObjectId, Source::kJson, required},
      {"objectName", &R::ObjectName, Source::kJson, required},
      {"objectDescription", &R::ObjectDescription, Source::kJson, required},
      {"ip", &R::Ip, Source::kJson, required},
      {"requestUrl", &R::RequestUrl, Source::kJson, required},
      {"executeDate", &R::ExecuteDate, Source::kJson, required},
      {"data", &R::Data, Source::kJson, false},
  }};
}

inline constexpr std::array<std::string_view, 2> kNameOptions{"you", "me"};

inline constexpr auto kAddActionRequestFields = ActionFields<AddActionRequest>(true);
inline constexpr auto kUpdateActionRequestFields = ActionFields<UpdateActionRequest>(true);
inline constexpr auto kGetActionsRequestFields = ActionFields<GetActionsRequest>(false);
inline constexpr std::array<Field<GetActionsByConditionsRequest>, 1> kGetActionsByConditionsRequestFields{{
    {"conditions", &GetActionsByConditionsRequest::Conditions},
}};
inline constexpr std::array<Field<GetActionsByIpRequest>, 1> kGetActionsByIpRequestFields{{
    {"ip", &GetActionsByIpRequest::Ip},
}};
inline constexpr std::array<Field<GetActionsBySubjectNameReauest>, 1> kGetActionsBySubjectNameReauestFields{{
    {"subjectName", &GetActionsBySubjectNameReauest::SubjectName},
}};
inline constexpr std::array<Field<GetActionsBySubjectTypeRequest>, 1> kGetActionsBySubjectTypeRequestFields{{
    {"subjectType", &GetActionsBySubjectTypeRequest::SubjectType},
}};
inline constexpr std::array<Field<Request>, 1> kRequestFields{{
    {"name", &Request::Name, Source::kPath, true, kNameOptions},
}};

inline constexpr const auto& FieldsOf(const AddActionRequest*) {
  return kAddActionRequestFields;
}
inline constexpr const auto& FieldsOf(const UpdateActionRequest*) {
  return kUpdateActionRequestFields;
}
inline constexpr const auto& FieldsOf(const GetActionsRequest*) {
  return kGetActionsRequestFields;
}
inline constexpr const auto& FieldsOf(const GetActionsByConditionsRequest*) {
  return kGetActionsByConditionsRequestFields;
}
inline constexpr const auto& FieldsOf(const GetActionsByIpRequest*) {
  return kGetActionsByIpRequestFields;
}
inline constexpr const auto& FieldsOf(const GetActionsBySubjectNameReauest*) {
  return kGetActionsBySubjectNameReauestFields;
}
inline constexpr const auto& FieldsOf(const GetActionsBySubjectTypeRequest*) {
  return kGetActionsBySubjectTypeRequestFields;
}
inline constexpr const auto& FieldsOf(const Request*) {
  return kRequestFields;
}

}  // namespace types
