#include "common/result/httpresult.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <rapidjson/document.h>

#include <optional>
#include <string>

#include "common/constants/errors.h"
#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/transport/status.h"

namespace result {
namespace {

using platform::EqualFold;

constexpr std::string_view kGenericMessage = "服务器开小差啦，稍后再来试一试";

struct Outcome {
  uint32_t code;
  std::string msg;
};

// The JSON form of a status detail: the message decoded by its type name in
// the process's generated pool, with members named as declared and defaults
// left out. A type the process lacks, or bytes that do not decode, stand for
// a decoding error, whose JSON form is an empty object. Nullopt when the
// decoded message cannot be converted.
std::optional<std::string> DetailJson(const platform::rpc::StatusDetail& detail) {
  namespace pb = google::protobuf;
  const std::string_view url = detail.type_url;
  const std::string name(url.substr(url.rfind('/') + 1));
  const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  const pb::Message* prototype = desc ? pb::MessageFactory::generated_factory()->GetPrototype(desc) : nullptr;
  if (prototype == nullptr) return "{}";
  std::unique_ptr<pb::Message> msg(prototype->New());
  if (!msg->ParseFromString(detail.value)) return "{}";
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string out;
  if (!pb::util::MessageToJsonString(*msg, &out, options).ok()) return std::nullopt;
  return out;
}

// Reads the friendly message of a detail's JSON form. Members are matched
// ignoring case; a member of the wrong type makes the reading fail.
std::optional<std::string> FriendlyMessage(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError()) return std::nullopt;
  if (doc.IsNull()) return std::string();
  if (!doc.IsObject()) return std::nullopt;
  std::string friendly;
  for (const auto& m : doc.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    const auto& v = m.value;
    if (EqualFold(key, "Code") && !v.IsNull() && !v.IsInt()) return std::nullopt;
    if (EqualFold(key, "Detail") && !v.IsNull() && !v.IsString()) return std::nullopt;
    if (EqualFold(key, "friendly_Message")) {
      if (!v.IsNull() && !v.IsString()) return std::nullopt;
      if (v.IsString()) friendly.assign(v.GetString(), v.GetStringLength());
    }
  }
  return friendly;
}

Outcome FromStatus(const platform::rpc::StatusError& status, std::string message, bool* fallback) {
  const uint32_t rpc_code = static_cast<uint32_t>(status.code());
  const uint32_t code = constants::IsErrorCode(rpc_code) ? rpc_code : 500;
  if (status.details().empty()) return {code, std::move(message)};
  std::optional<std::string> json = DetailJson(status.details().front());
  std::optional<std::string> friendly = json ? FriendlyMessage(*json) : std::nullopt;
  if (!friendly) {
    *fallback = true;
    return {500, std::move(message)};
  }
  return {code, std::move(*friendly)};
}

// Failures answered with HTTP 200 are invisible in the status counts; this is
// where operators see them, by route and envelope code.
void CountFailure(const platform::http::Exchange& ex, uint32_t code) {
  static const auto failures = platform::metrics::NewCounterVec({.Namespace = "http_server",
                                                                 .Subsystem = "requests",
                                                                 .Name = "envelope_failure_total",
                                                                 .Help = "http server failure envelopes by code.",
                                                                 .Labels = {"path", "method", "code"},
                                                                 .Buckets = {}});
  if (!platform::metrics::Enabled() || !ex.req) return;
  failures->Inc({ex.req->route_path, ex.req->route_method, std::to_string(code)});
}

}  // namespace

void WriteFailure(const platform::http::Exchange& ex, platform::http::Response& w, const platform::Error& err) {
  const platform::Error root = platform::RootCause(err);
  bool fallback = false;
  Outcome out;
  if (const auto* e = platform::As<constants::Error>(root)) {
    out = {static_cast<uint32_t>(e->GetErrCode()), e->GetErrMsg()};
  } else if (const auto* status = platform::As<platform::rpc::StatusError>(root)) {
    out = FromStatus(*status, status->message(), &fallback);
  } else if (auto wrapped = platform::FindInChain<platform::rpc::StatusError>(err)) {
    // A status that names a further cause still decides the code; the text
    // shown is then the root cause's.
    out = FromStatus(*wrapped, platform::ErrorText(root), &fallback);
  } else {
    out = {500, std::string(kGenericMessage)};
  }
  platform::logx::Error(ex.ctx, "【API-ERR】 : " + platform::DetailedText(err) + " ");
  CountFailure(ex, out.code);
  const ResponseBean<NoData> bean{false, out.code, out.msg, nullptr};
  platform::httpx::WriteJson(ex.ctx, w, 200, [&](platform::httpx::JsonWriter& j) { WriteJson(j, bean); });
}

}  // namespace result
