/*
 * Tests HttpResult and its failure path through one fixture that owns a request exchange and a
 * captured log. Each failure must give HTTP 200, a JSON content type, an exact envelope body and
 * exactly one error log line. A table of error shapes traces how the code and message are chosen:
 * business errors, wrapped errors, status errors, and status details of several kinds. The last
 * test checks that failures, but not successes, are counted per route and code.
 */
#include "common/result/httpresult.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "cmd/action/rpc/db/action.pb.h"
#include "common/constants/errors.h"
#include "platform/core/json_escape.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/transport/status.h"

namespace result {
namespace {

using platform::rpc::StatusDetail;

struct Sample {
  std::string Name;
};

// Found by argument-dependent lookup when the envelope writes its data, because Sample is declared
// in the same namespace.
void WriteJson(platform::httpx::JsonWriter& w, const Sample& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.Name);
  w.EndObject();
}

// Holds another error in its text only, without naming it as its cause.
class OpaqueError : public platform::ErrorBase {
 public:
  explicit OpaqueError(platform::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return "opaque: " + platform::ErrorText(inner_); }

 private:
  platform::Error inner_;
};

// A status that names the error it came from.
class StatusWithCause : public platform::rpc::StatusError {
 public:
  // Because this status names a cause, the root cause is the plain error and not the status. The
  // code then comes from the status (30400) and the text from the root ("root text").
  StatusWithCause(int code, std::string msg, platform::Error cause)
      : StatusError(code, std::move(msg)), cause_(std::move(cause)) {}
  platform::Error Cause() const override { return cause_; }

 private:
  platform::Error cause_;
};

StatusDetail Pack(const google::protobuf::Message& m) {
  // The failure writer resolves the type by the text after the last '/', which here is the
  // message's full name.
  return {"type.googleapis.com/" + m.GetDescriptor()->full_name(), m.SerializeAsString()};
}

// The detail's JSON form is an object with this one key. That lets the tests pick the key's
// spelling and the value's type.
StatusDetail StructDetail(const std::string& key, const google::protobuf::Value& v) {
  google::protobuf::Struct s;
  (*s.mutable_fields())[key] = v;
  return Pack(s);
}

google::protobuf::Value Text(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

google::protobuf::Value Number(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}

class HttpResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::logx::SetUpForTest();
    // The request is set so the failure counter has route labels to read.
    ex_.req = std::make_shared<platform::http::Request>();
    ex_.ctx = platform::Context::Background();
  }

  std::string Fail(const platform::Error& err) {
    // A null Sample is passed because a failure envelope never carries data.
    HttpResult(ex_, ex_.resp, std::shared_ptr<Sample>(), err);
    EXPECT_EQ(ex_.resp.status, 200);
    EXPECT_EQ(ex_.resp.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
    return ex_.resp.body.ToString();
  }

  // The content of the one entry logged since the last call; its level must be error.
  static std::string LoggedContent() {
    // Taking the captured lines also clears them, so each check sees only what the last call
    // logged.
    const std::vector<std::string> lines = platform::logx::TakeCapturedForTest();
    if (lines.size() != 1) {
      ADD_FAILURE() << "entries logged: " << lines.size();
      return {};
    }
    rapidjson::Document doc;
    doc.Parse(lines[0].data(), lines[0].size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("content") || !doc.HasMember("level")) {
      ADD_FAILURE() << lines[0];
      return {};
    }
    EXPECT_STREQ(doc["level"].GetString(), "error");
    return doc["content"].GetString();
  }

  platform::http::Exchange ex_;
};

TEST_F(HttpResultTest, Success) {
  HttpResult(ex_, ex_.resp, std::make_shared<Sample>(Sample{"a<b"}), platform::OkError());
  EXPECT_EQ(ex_.resp.status, 200);
  EXPECT_EQ(ex_.resp.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ex_.resp.body, R"({"success":true,"code":200,"msg":"OK","data":{"name":"a\u003cb"}})");

  platform::http::Exchange none;
  none.ctx = ex_.ctx;
  HttpResult(none, none.resp, std::shared_ptr<Sample>(), platform::OkError());
  EXPECT_EQ(none.resp.body, R"({"success":true,"code":200,"msg":"OK","data":null})");
  // A success must log nothing.
  EXPECT_TRUE(platform::logx::TakeCapturedForTest().empty());
}

TEST_F(HttpResultTest, ErrorMapping) {
  action::ActionInfo info;
  info.set_total(3);
  info.add_rows("r1");
  google::protobuf::Any unknown_inner;
  unknown_inner.set_type_url("type.googleapis.com/peer.Missing");
  unknown_inner.set_value("x");

  auto status = [](int code, std::string msg, std::vector<StatusDetail> details = {}) {
    return platform::rpc::NewStatusError(code, std::move(msg), std::move(details));
  };
  struct Case {
    std::string name;
    platform::Error err;
    uint32_t code;
    std::string msg;
  };
  // Some traces. 30603 is not in the table, so it gives 500 with the status text "m". A detail
  // type missing from the pool, or bytes that fail to decode, give "{}", hence an empty message
  // with the code kept. An Any naming a missing type cannot be converted, so the envelope falls
  // back to 500 and "m".
  const std::vector<Case> cases = {
      {"business error", constants::NewError(201, "x"), 201, "x"},
      {"business error behind cause links",
       platform::Wrap(platform::Wrap(constants::NewError(30400, "bad"), "logic"), "handler"), 30400, "bad"},
      {"business error without a cause link", std::make_shared<OpaqueError>(constants::NewError(201, "x")), 500,
       "服务器开小差啦，稍后再来试一试"},
      {"plain error", platform::NewError("boom"), 500, "服务器开小差啦，稍后再来试一试"},
      {"table code passes", status(30400, "m"), 30400, "m"},
      {"code without table entry", status(30603, "m"), 500, "m"},
      {"standard code", status(14, "connection refused"), 500, "connection refused"},
      {"status behind cause links", platform::Wrap(status(30401, "denied"), "call"), 30401, "denied"},
      {"status naming a cause", std::make_shared<StatusWithCause>(30400, "m", platform::NewPlainError("root text")),
       30400, "root text"},
      {"known detail type without friendly message", status(30400, "m", {Pack(info)}), 30400, ""},
      {"unknown detail type", status(30400, "m", {{"type.googleapis.com/peer.ErrorDetail", "\x0a\x01x"}}), 30400, ""},
      {"undecodable detail", status(14, "m", {{"type.googleapis.com/action.ActionInfo", "\xff\xff"}}), 500, ""},
      {"friendly message", status(30400, "m", {StructDetail("friendly_Message", Text("f"))}), 30400, "f"},
      {"friendly message in other case", status(5, "m", {StructDetail("FRIENDLY_MESSAGE", Text("g&"))}), 500, "g&"},
      {"only the first detail counts", status(30400, "m", {Pack(info), StructDetail("friendly_Message", Text("f"))}),
       30400, ""},
      {"friendly message of the wrong type", status(30400, "m", {StructDetail("friendly_Message", Number(5))}), 500,
       "m"},
      {"code member of the wrong type", status(30400, "m", {StructDetail("code", Text("5"))}), 500, "m"},
      {"detail that cannot be converted", status(30400, "m", {Pack(unknown_inner)}), 500, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the response so each case's body is checked alone.
    ex_.resp = {};
    std::string body = Fail(c.err);
    std::string msg_json;
    // Quotes the expected message with the same JSON escaping as the body, so texts like "g&"
    // compare as written.
    platform::json::AppendQuoted(msg_json, c.msg, platform::json::Escaping::kBody);
    EXPECT_EQ(body,
              "{\"success\":false,\"code\":" + std::to_string(c.code) + ",\"msg\":" + msg_json + ",\"data\":null}");
    // The log line describes the error as received, with its wrapping, not just its root cause.
    EXPECT_EQ(LoggedContent(), "【API-ERR】 : " + platform::DetailedText(c.err) + " ");
  }
}

TEST_F(HttpResultTest, LogLineCarriesTheReceivedErrorWithItsStack) {
  platform::Error err = platform::Wrap(platform::NewError("db down"), "query");
  Fail(err);
  const std::string content = LoggedContent();
  EXPECT_EQ(content, "【API-ERR】 : " + platform::DetailedText(err) + " ");
  // The detailed text must include the wrap chain, with the newline that follows it.
  EXPECT_NE(content.find("query: db down\n"), std::string::npos) << content;
}

TEST_F(HttpResultTest, FailuresAreCountedByRouteAndCode) {
  platform::metrics::Enable();
  ex_.req->route_method = "GET";
  // The counter is process-wide and keeps counts across tests, so a route path used only here
  // keeps this series separate.
  ex_.req->route_path = "/count-probe";
  Fail(constants::NewError(201, "x"));
  Fail(constants::NewError(201, "y"));
  Fail(platform::NewError("boom"));
  // A success must add no series, which is checked below by the absence of code 200.
  HttpResult(ex_, ex_.resp, std::make_shared<Sample>(Sample{"ok"}), platform::OkError());
  platform::logx::TakeCapturedForTest();
  const std::string text = platform::metrics::Render();
  const std::string series = R"(http_server_requests_envelope_failure_total{path="/count-probe",method="GET",code=")";
  EXPECT_NE(text.find(series + "201\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(series + "500\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(series + "200\""), std::string::npos) << text;
}

}  // namespace
}  // namespace result
