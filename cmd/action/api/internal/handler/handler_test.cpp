/*
 * Tests the handlers that RegisterHandlers installs by calling each registered route directly with
 * a hand-built exchange. FakeAction and FakeModel sit in the ServiceContext in place of the RPC
 * client and the store. They count calls and record the last input and context, so tests can check
 * what the logic forwarded; a change in those counts after a refused request means decoding let it
 * through. Refused and Served wrap Run with the status and header checks for the 400 and 200
 * outcomes. Handlers print through the logger, so some tests capture standard output first and
 * read it back with Printed.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/action/api/internal/handler/routes.h"
#include "common/constants/errors.h"
#include "platform/log/log.h"
#include "platform/transport/status.h"

namespace handler {
namespace {

// What the code printed since CaptureStdout(): its lines reach standard
// output through the logger's writer.
std::string Printed() {
  // Flushing first keeps buffered logger lines from missing the capture; GetCapturedStdout also
  // ends the capture, so each CaptureStdout needs one matching Printed.
  platform::logx::Flush();
  return ::testing::internal::GetCapturedStdout();
}

using platform::ContextPtr;
using platform::Error;
using platform::Result;

// The Action service as the logic sees it: records each request and answers
// with the reply or error the test set.
class FakeAction : public actionclient::Action {
 public:
  // Not faked: it answers with an error and does not touch calls.
  Result<std::shared_ptr<db::Response>> Ping(const ContextPtr&, const db::Request&) override {
    return platform::NewPlainError("not used");
  }
  Result<std::shared_ptr<db::AddActionLogResponse>> AddActionLog(const ContextPtr& ctx,
                                                                 const db::AddActionLogRequest& in) override {
    // Each faked method goes through Answer with its own input slot and reply, so a test can read
    // back exactly what the handler sent on that method.
    return Answer(ctx, in, add_in, add_out);
  }
  Result<std::shared_ptr<db::GetActionLogByIpResponse>> GetActionLogByIp(
      const ContextPtr& ctx, const db::GetActionLogByIpRequest& in) override {
    return Answer(ctx, in, by_ip_in, by_ip_out);
  }
  Result<std::shared_ptr<db::GetActionsByConditionsResponse>> GetActionsByConditions(
      const ContextPtr& ctx, const db::GetActionsByConditionsRequest& in) override {
    return Answer(ctx, in, conditions_in, conditions_out);
  }
  Result<std::shared_ptr<db::UpdateActionLogResponse>> UpdateActionLog(const ContextPtr& ctx,
                                                                       const db::UpdateActionLogRequest& in) override {
    return Answer(ctx, in, update_in, update_out);
  }

  // One counter and one err serve all four faked methods; tests that set err reset it to OkError
  // afterwards, or later calls would fail too.
  int calls = 0;
  ContextPtr last_ctx;
  Error err;
  db::AddActionLogRequest add_in;
  db::AddActionLogResponse add_out;
  db::UpdateActionLogRequest update_in;
  db::UpdateActionLogResponse update_out;
  db::GetActionLogByIpRequest by_ip_in;
  db::GetActionLogByIpResponse by_ip_out;
  db::GetActionsByConditionsRequest conditions_in;
  db::GetActionsByConditionsResponse conditions_out;

 private:
  template <class In, class Out>
  Result<std::shared_ptr<Out>> Answer(const ContextPtr& ctx, const In& in, In& seen, const Out& out) {
    ++calls;
    last_ctx = ctx;
    seen = in;
    if (!err.ok()) return err;
    return std::make_shared<Out>(out);
  }
};

class FakeModel : public model::ActionModel {
 public:
  Error Delete(const ContextPtr&, const std::string&) override { return platform::NewPlainError("not used"); }
  Result<std::shared_ptr<model::Action>> FindOne(const ContextPtr&, const std::string&) override {
    return platform::NewPlainError("not used");
  }
  Result<std::shared_ptr<model::Action>> FindOneById(const ContextPtr&, const std::string&) override {
    return platform::NewPlainError("not used");
  }
  // The only method faked on the model: it records the filter the handler built, then returns err
  // if set, otherwise a copy of rows.
  Result<std::vector<model::Action>> GetActions(const ContextPtr& ctx, const model::Action& f) override {
    ++calls;
    last_ctx = ctx;
    filter = f;
    if (!err.ok()) return err;
    return rows;
  }
  Result<std::vector<model::Action>> GetActionsByIp(const ContextPtr&, const std::string&) override {
    return platform::NewPlainError("not used");
  }
  Result<model::ExecResult> Insert(const ContextPtr&, const model::Action&) override {
    return platform::NewPlainError("not used");
  }
  Error Update(const ContextPtr&, const model::Action&) override { return platform::NewPlainError("not used"); }

  int calls = 0;
  ContextPtr last_ctx;
  Error err;
  model::Action filter;
  std::vector<model::Action> rows;
};

// Keeps routes in the order they were added and counts AddRoutes calls, so a test can check that
// registration happened in one batch.
class Registry : public platform::http::RouteRegistry {
 public:
  void AddRoutes(std::vector<platform::http::Route> routes) override {
    ++calls;
    for (auto& r : routes) this->routes.push_back(std::move(r));
  }
  int calls = 0;
  std::vector<platform::http::Route> routes;
};

// Tests build Call with positional braces in the order method, route, body, content_type, length,
// chunked, query, params, so reordering the fields would silently change every case.
struct Call {
  std::string method{};
  std::string route{};  // route pattern, e.g. "/from/:name"
  std::string body{};
  std::string content_type = "application/json";
  // Lets a test declare a length unlike the body's, such as 0 or 1.
  std::optional<uint64_t> length{};  // defaults to the body's size
  bool chunked = false;              // no declared length
  std::string query{};
  std::vector<std::pair<std::string, std::string>> params{};
};

// Every field of an action record is set, so add and update can be checked field by field; "data"
// is "d", which those handlers print.
constexpr const char* kFullAction =
    R"({"id":"1","subjectId":"s1","subjectName":"sn","subjectDescription":"sd","subjectType":"st",)"
    R"("subjectAction":"sa","objectId":"o1","objectName":"on","objectDescription":"od","ip":"10.0.0.1",)"
    R"("requestUrl":"/u","executeDate":"2024-01-02 03:04:05","data":"d"})";

class HandlerTest : public ::testing::Test {
 protected:
  // The fakes are put into svc_ before RegisterHandlers receives it.
  void SetUp() override {
    platform::logx::SetUpForTest();
    svc_ = std::make_shared<svc::ServiceContext>();
    svc_->ActionRpc = rpc_;
    svc_->ActionModel = model_;
    RegisterHandlers(registry_, svc_);
  }

  // The exchange is handed out by pointer: it holds its stages' state in
  // place and cannot move.
  std::unique_ptr<platform::http::Exchange> Run(const Call& c) {
    // The pattern goes into both path and route_path, and params are given directly, so no real
    // path is matched or parsed here.
    auto owned = std::make_unique<platform::http::Exchange>();
    platform::http::Exchange& ex = *owned;
    ex.req = std::make_shared<platform::http::Request>();
    ex.ctx = ctx_;
    auto& r = *ex.req;
    r.method = c.method;
    r.path = c.route;
    r.route_method = c.method;
    r.route_path = c.route;
    r.raw_query = c.query;
    r.uri = c.route + (c.query.empty() ? "" : "?" + c.query);
    r.params = c.params;
    r.body = c.body;
    // With chunked set, content_length keeps its default, which the decoding tests show leaves the
    // body unread.
    if (!c.chunked) r.content_length = c.length ? *c.length : c.body.size();
    // An empty content_type sends no header at all, as the bodiless GET calls do.
    if (!c.content_type.empty()) r.headers.Set("Content-Type", c.content_type);
    // The first route matching both method and pattern runs, and its handler fills ex.resp in
    // place.
    for (const auto& route : registry_.routes) {
      if (route.method == c.method && route.path == c.route) {
        route.handler(ex);
        return owned;
      }
    }
    // An unknown route records a failure but still returns the untouched exchange, so callers fail
    // on their expectations instead of crashing.
    ADD_FAILURE() << "no route " << c.method << " " << c.route;
    return owned;
  }

  // Runs a call that must fail decoding; returns the message without its line feed.
  std::string Refused(const Call& c) {
    // The two fakes' counts are summed before the run; an unchanged sum afterwards shows the
    // handler stopped at decoding.
    const int calls_before = rpc_->calls + model_->calls;
    auto ex_owned = Run(c);
    platform::http::Exchange& ex = *ex_owned;
    EXPECT_EQ(ex.resp.status, 400);
    EXPECT_EQ(ex.resp.headers.GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ex.resp.headers.GetOr("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rpc_->calls + model_->calls, calls_before) << "logic ran";
    // A refused request must leave no log lines behind.
    EXPECT_TRUE(platform::logx::TakeCapturedForTest().empty());
    const std::string body = ex.resp.body.ToString();
    // Each refusal ends in one line feed; the check keeps the substr below from cutting a real
    // character or running on an empty body.
    if (body.empty() || body.back() != '\n') {
      ADD_FAILURE() << "no line feed: " << body;
      return body;
    }
    return body.substr(0, body.size() - 1);
  }

  // Runs a call that must reach its logic; returns the envelope.
  std::string Served(const Call& c) {
    auto ex_owned = Run(c);
    platform::http::Exchange& ex = *ex_owned;
    EXPECT_EQ(ex.resp.status, 200);
    EXPECT_EQ(ex.resp.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
    return ex.resp.body.ToString();
  }

  // The baggage makes this context distinct, so a test can compare the context the fake saw with
  // this exact pointer.
  const platform::ContextPtr ctx_ = platform::Context::Background()->WithBaggage("k=v");
  std::shared_ptr<FakeAction> rpc_ = std::make_shared<FakeAction>();
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<svc::ServiceContext> svc_;
  Registry registry_;
};

TEST_F(HandlerTest, RoutesInTableOrder) {
  // Registration must happen in a single AddRoutes call.
  EXPECT_EQ(registry_.calls, 1);
  // Only routes that touch neither the store nor the Action service may run
  // on the I/O threads.
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"POST", "/add-actions", true},
      {"GET", "/from/:name", false},
      {"GET", "/get-actions", true},
      {"POST", "/get-actions-by-conditions", true},
      {"GET", "/get-actions-by-ip", true},
      {"GET", "/get-actions-by-subjectName", false},
      {"GET", "/get-actions-by-subjectType", false},
      {"POST", "/update-actions", true},
  };
  // Method, pattern and blocking flag are compared in order, so reordering the route table fails
  // the test.
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : registry_.routes) {
    got.emplace_back(r.method, r.path, r.blocking);
    // A route with an empty handler would pass the table check but could not serve.
    EXPECT_TRUE(static_cast<bool>(r.handler)) << r.path;
  }
  EXPECT_EQ(got, want);
}

TEST_F(HandlerTest, DecodingFailures) {
  // 20000 nested brackets pass the parser's depth limit; the expected message quotes only the
  // first 4096 bytes followed by "...".
  const std::string deep = "{\"ip\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  struct Case {
    std::string name;
    Call call;
    std::string message;
  };
  // Bodies that are not read (text/json, chunked, declared length 0, mixed-case content type)
  // decode as if empty, so the first required field "id" is reported missing. Syntax errors quote
  // the body with the parser's offset, and path values outside the options list are refused in the
  // same way.
  const std::vector<Case> cases = {
      {"query string does not fill fields",
       {"GET", "/get-actions-by-ip", "", "", std::nullopt, false, "ip=10.0.0.1"},
       "field \"ip\" is not set"},
      {"empty object: first field reported", {"POST", "/add-actions", "{}"}, "field \"id\" is not set"},
      {"text/json is not read", {"POST", "/add-actions", kFullAction, "text/json"}, "field \"id\" is not set"},
      {"chunked body is not read",
       {"POST", "/add-actions", kFullAction, "application/json", std::nullopt, true},
       "field \"id\" is not set"},
      {"declared length 0 is not read",
       {"POST", "/add-actions", kFullAction, "application/json", 0},
       "field \"id\" is not set"},
      {"content type match is case-sensitive",
       {"POST", "/add-actions", kFullAction, "Application/JSON"},
       "field \"id\" is not set"},
      {"number for text",
       {"GET", "/get-actions-by-ip", R"({"ip":5})"},
       "type mismatch for field \"ip\", expect \"string\", actual \"string\""},
      {"boolean for text", {"GET", "/get-actions-by-ip", R"({"ip":true})"}, "type mismatch for field \"ip\""},
      {"object for text", {"GET", "/get-actions-by-ip", R"({"ip":{"a":1}})"}, "type mismatch for field \"ip\""},
      {"array for text", {"GET", "/get-actions-by-ip", R"({"ip":["a"]})"}, "type mismatch for field \"ip\""},
      {"null for required", {"GET", "/get-actions-by-ip", R"({"ip":null})"}, "field \"ip\" mustn't be nil"},
      {"key in other case", {"GET", "/get-actions-by-ip", R"({"IP":"10.0.0.1"})"}, "field \"ip\" is not set"},
      {"last duplicate wins",
       {"GET", "/get-actions-by-ip", R"({"ip":"a","ip":5})"},
       "type mismatch for field \"ip\", expect \"string\", actual \"string\""},
      {"top-level array", {"GET", "/get-actions-by-ip", R"([{"ip":"a"}])"}, "type mismatch"},
      {"top-level string", {"GET", "/get-actions-by-ip", R"("ip")"}, "unsupported type on setting field value"},
      {"top-level number", {"GET", "/get-actions-by-ip", "12"}, "unsupported type on setting field value"},
      {"top-level null", {"GET", "/get-actions-by-ip", "null"}, "unsupported type on setting field value"},
      {"truncated object",
       {"GET", "/get-actions-by-ip", R"({"ip":"10.)"},
       "string: `{\"ip\":\"10.`, error: `Missing a closing quotation mark in string. (offset 10)`"},
      {"truncated array is malformed before mistyped",
       {"GET", "/get-actions-by-ip", "[1,"},
       "string: `[1,`, error: `Invalid value. (offset 3)`"},
      {"empty document",
       {"GET", "/get-actions-by-ip", "  "},
       "string: `  `, error: `The document is empty. (offset 2)`"},
      {"number beyond double range",
       {"GET", "/get-actions-by-ip", R"({"n":1e400,"ip":"a"})"},
       "string: `{\"n\":1e400,\"ip\":\"a\"}`, error: `Number too big to be stored in double. (offset 5)`"},
      {"deep nesting, quoted in part",
       {"GET", "/get-actions-by-ip", deep},
       "string: `" + deep.substr(0, 4096) + "...`, error: `exceeded max depth`"},
      {"path value outside options",
       {"GET", "/from/:name", "", "", std::nullopt, false, "", {{"name", "x"}}},
       "value \"x\" for field \"name\" is not defined in options \"[you me]\""},
      {"long path value quoted in part",
       {"GET", "/from/:name", "", "", std::nullopt, false, "", {{"name", std::string(5000, 'y')}}},
       "value \"" + std::string(4096, 'y') + "...\" for field \"name\" is not defined in options \"[you me]\""},
      {"path value missing", {"GET", "/from/:name"}, "field \"name\" is not set"},
      {"bad query escape",
       {"GET", "/get-actions-by-ip", R"({"ip":"a"})", "application/json", std::nullopt, false, "ip=%zz"},
       "invalid URL escape \"%zz\""},
      {"bad multipart body",
       {"POST", "/get-actions-by-conditions", "--b\r\n", "multipart/form-data; boundary=b"},
       "multipart: NextPart: unexpected EOF"},
      {"stub routes decode too",
       {"GET", "/get-actions-by-subjectType", R"({"subjectName":"x"})"},
       "field \"subjectType\" is not set"},
      {"conditions required",
       {"POST", "/get-actions-by-conditions", R"({"conditions":null})"},
       "field \"conditions\" mustn't be nil"},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refused(c.call), c.message);
  }
}

TEST_F(HandlerTest, AcceptedBodies) {
  struct Case {
    std::string name;
    Call call;
    std::string ip;  // what reached the Action service
  };
  const std::vector<Case> cases = {
      {"string member", {"GET", "/get-actions-by-ip", R"({"ip":"10.0.0.1"})"}, "10.0.0.1"},
      {"charset parameter", {"GET", "/get-actions-by-ip", R"({"ip":"a"})", "application/json; charset=utf-8"}, "a"},
      {"trailing text ignored", {"GET", "/get-actions-by-ip", R"({"ip":"a"} trailing [garbage)"}, "a"},
      {"unknown keys ignored",
       {"GET", "/get-actions-by-ip", R"({"x":{"y":[1,2,{"ip":3}]},"ip":"b","n":-1.5e300})"},
       "b"},
      {"last duplicate wins", {"GET", "/get-actions-by-ip", R"({"ip":5,"ip":"c"})"}, "c"},
      {"escapes decoded", {"GET", "/get-actions-by-ip", R"({"\u0069p":"a\"\u00e9\n"})"}, "a\"\xC3\xA9\n"},
      {"empty string satisfies required", {"GET", "/get-actions-by-ip", R"({"ip":""})"}, ""},
      {"invalid UTF-8 replaced", {"GET", "/get-actions-by-ip", "{\"ip\":\"a\xff\"}"}, "a\xEF\xBF\xBD"},
      {"body beyond the declared length is read",
       {"GET", "/get-actions-by-ip", R"({"ip":"long"})", "application/json", 1},
       "long"},
      {"valid query and form",
       {"GET", "/get-actions-by-ip", R"({"ip":"q"})", "application/json", std::nullopt, false, "ip=1&x=%41+b"},
       "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = rpc_->calls;
    // by_ip_out is never set in this test, so every reply is the empty list with total 0.
    EXPECT_EQ(Served(c.call), R"({"success":true,"code":200,"msg":"OK","data":{"actions":[],"total":0}})");
    EXPECT_EQ(rpc_->calls, before + 1);
    EXPECT_EQ(rpc_->by_ip_in.ip(), c.ip);
  }
}

TEST_F(HandlerTest, BodySeenKeepsTheFirstKilobyte) {
  // The body is longer than 3000 bytes, so body_seen should hold only its first 1024.
  const std::string body = R"({"ip":"a","pad":")" + std::string(3000, 'x') + "\"}";
  auto ex_owned = Run({"GET", "/get-actions-by-ip", body});
  platform::http::Exchange& ex = *ex_owned;
  EXPECT_EQ(ex.resp.status, 200);
  EXPECT_EQ(ex.body_seen, body.substr(0, 1024));

  // With text/plain the body is not read, so nothing is recorded even though the route ran.
  auto unread_owned = Run({"GET", "/get-actions-by-ip", body, "text/plain"});
  platform::http::Exchange& unread = *unread_owned;
  EXPECT_EQ(unread.body_seen, "");
}

TEST_F(HandlerTest, OnlyTheFirstEightMebibytesAreReadAndFourKibibytesQuoted) {
  // The closing quote lies beyond what the reader takes, so the text is cut
  // short; the message quotes its first 4 KiB only.
  const std::string body = R"({"ip":"a","pad":")" + std::string(size_t{8} << 20, 'x') + "\"}";
  // The offset 8388608 equals 8 << 20, the point where reading stops short of the closing quote.
  EXPECT_EQ(Refused({"GET", "/get-actions-by-ip", body}),
            "string: `" + body.substr(0, 4096) +
                "...`, error: `Missing a closing quotation mark in string. (offset 8388608)`");
  // Multi-byte text is cut between characters: 4095 bytes of "x" and then "é"
  // would split it, so the quote stops before it.
  const std::string wide = std::string(4095, 'x') + "\xC3\xA9 {";
  // The parser fails at offset 0 because the text starts with "x", which is not a JSON value.
  EXPECT_EQ(Refused({"GET", "/get-actions-by-ip", wide}),
            "string: `" + std::string(4095, 'x') + "...`, error: `Invalid value. (offset 0)`");
}

// Mangled bodies are either refused with 400 or served; none may crash.
TEST_F(HandlerTest, MangledBodiesAreRefusedOrServed) {
  // Seed 7 makes the 3000 mutated bodies the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  const std::string base = kFullAction;
  // sizeof - 1 drops only the literal's implicit terminator; the explicit \x00 stays in the
  // alphabet.
  static constexpr char kAlphabet[] = "{}[]\":,\\ 0123456789.eE+-truefalsnul\xff\xc3\x80\x00";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 3000; ++round) {
    std::string body = base;
    // Each round applies 1 to 8 edits to a fresh copy of kFullAction.
    const int edits = 1 + static_cast<int>(rng() % 8);
    // Stops once the body is empty, since rng() % 0 below would divide by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const size_t at = rng() % body.size();
      // The four edit kinds are: replace one byte, erase up to 16, insert a run of up to 64 copies
      // of one alphabet byte, or truncate at the chosen position.
      switch (rng() % 4) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          body.erase(at, 1 + rng() % 16);
          break;
        case 2:
          body.insert(at, std::string(1 + rng() % 64, alphabet[rng() % alphabet.size()]));
          break;
        default:
          body.resize(at);
      }
    }
    SCOPED_TRACE(body);
    auto ex_owned = Run({"POST", "/add-actions", body});
    platform::http::Exchange& ex = *ex_owned;
    ASSERT_TRUE(ex.resp.status == 200 || ex.resp.status == 400) << ex.resp.status;
    ASSERT_FALSE(ex.resp.body.empty());
    // Drains the captured log lines each round so they do not pile up over 3000 runs.
    platform::logx::TakeCapturedForTest();
  }
  // Ends the capture begun before the loop and discards what was printed.
  Printed();
}

TEST_F(HandlerTest, AddAndUpdateForwardTheRecord) {
  // The same three scenarios run for both routes: success, a refusal from the peer, and an RPC
  // error.
  for (const std::string route : {"/add-actions", "/update-actions"}) {
    SCOPED_TRACE(route);
    const bool add = route == "/add-actions";
    auto set_reply = [&](bool success, const std::string& msg) {
      if (add) {
        rpc_->add_out.set_success(success);
        rpc_->add_out.set_msg(msg);
        rpc_->add_out.set_code(77);
      } else {
        rpc_->update_out.set_success(success);
        rpc_->update_out.set_msg(msg);
        rpc_->update_out.set_code(77);
      }
    };
    rpc_->err = platform::OkError();

    set_reply(true, "");
    ::testing::internal::CaptureStdout();
    // A successful reply yields an envelope with an empty data object, and the record's data "d"
    // is printed with no line feed.
    EXPECT_EQ(Served({"POST", route, kFullAction}), R"({"success":true,"code":200,"msg":"OK","data":{}})");
    EXPECT_EQ(Printed(), "d");
    const db::ActionModel sent = [&] {
      db::ActionModel m;
      // Parsing either request's bytes as a db::ActionModel lets one set of field checks cover
      // both routes.
      m.ParseFromString(add ? rpc_->add_in.SerializeAsString() : rpc_->update_in.SerializeAsString());
      return m;
    }();
    EXPECT_EQ(sent.id(), "1");
    EXPECT_EQ(sent.subjectid(), "s1");
    EXPECT_EQ(sent.subjectname(), "sn");
    EXPECT_EQ(sent.subjectdescription(), "sd");
    EXPECT_EQ(sent.subjecttype(), "st");
    EXPECT_EQ(sent.subjectaction(), "sa");
    EXPECT_EQ(sent.objectid(), "o1");
    EXPECT_EQ(sent.objectname(), "on");
    EXPECT_EQ(sent.objectdescription(), "od");
    EXPECT_EQ(sent.ip(), "10.0.0.1");
    EXPECT_EQ(sent.requesturl(), "/u");
    EXPECT_EQ(sent.executedate(), "2024-01-02 03:04:05");
    EXPECT_EQ(sent.data(), "d");
    // The handler passed on the request's own context, not a new one.
    EXPECT_EQ(rpc_->last_ctx, ctx_);

    // Without data, and with a refusal from the peer.
    std::string no_data = kFullAction;
    // 11 is the length of `,"data":"d"`; a null data arrives at the peer as an empty string.
    no_data.replace(no_data.find(R"(,"data":"d")"), 11, R"(,"data":null)");
    set_reply(false, "x<y");
    EXPECT_EQ(Served({"POST", route, no_data}), R"({"success":false,"code":201,"msg":"x\u003cy","data":null})");
    EXPECT_EQ(add ? rpc_->add_in.data() : rpc_->update_in.data(), "");
    const auto logged = platform::logx::TakeCapturedForTest();
    ASSERT_EQ(logged.size(), 1u);
    // The refusal is logged once, with the code and the start of the message.
    EXPECT_NE(logged[0].find("201 - x"), std::string::npos) << logged[0];

    // An RPC failure is printed on a line of its own and mapped by its status.
    rpc_->err = platform::rpc::NewStatusError(14, "connection refused");
    std::string pct = kFullAction;
    // 10 is the length of `"data":"d"`; the percent signs show that data is printed as given and
    // not read as a format.
    pct.replace(pct.find(R"("data":"d")"), 10, R"("data":"100%s %d")");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Served({"POST", route, pct}), R"({"success":false,"code":500,"msg":"connection refused","data":null})");
    // The printed data is followed directly by the status text, in which code 14 reads as
    // Unavailable; the envelope carries code 500 with the status message.
    EXPECT_EQ(Printed(), "100%s %drpc error: code = Unavailable desc = connection refused\n");
    EXPECT_EQ(platform::logx::TakeCapturedForTest().size(), 1u);
    // Resets err so the next route's success scenario is not failed by this error.
    rpc_->err = platform::OkError();
  }
}

TEST_F(HandlerTest, GetActionsReadsTheStore) {
  // Fields are given in the struct's order; the nullable ones are pairs such as {"sn", true}, with
  // ip as the sixth field.
  model::Action full{"1",          "s1", {"sn", true}, {"sd", true}, {"st", true}, {"10.0.0.1", true},
                     {"sa", true}, "o1", {"on", true}, {"od", true}, {"/u", true}, {"2024", true}};
  // nulls leaves every nullable field at its default, which the envelope shows as an empty string.
  model::Action nulls;
  nulls.Id = "2";
  nulls.ObjectId = "o2";
  model_->rows = {full, nulls};

  ::testing::internal::CaptureStdout();
  // The handler prints the row count with a line feed; the body's "data" key has no place in the
  // filter.
  const std::string body = Served({"GET", "/get-actions", R"({"subjectName":"","ip":"10.0.0.1","data":"ignored"})"});
  EXPECT_EQ(Printed(), "2\n");
  EXPECT_EQ(body, R"({"success":true,"code":200,"msg":"OK","data":{"actions":[)"
                  R"({"id":"1","subjectId":"s1","subjectName":"sn","subjectDescription":"sd","subjectType":"st",)"
                  R"("subjectAction":"sa","objectId":"o1","objectName":"on","objectDescription":"od","ip":"10.0.0.1",)"
                  R"("requestUrl":"/u","executeDate":"2024","data":""},)"
                  R"({"id":"2","subjectId":"","subjectName":"","subjectDescription":"","subjectType":"",)"
                  R"("subjectAction":"","objectId":"o2","objectName":"","objectDescription":"","ip":"",)"
                  R"("requestUrl":"","executeDate":"","data":""}],"total":2}})");
  // Every nullable filter is a valid text, empty ones included.
  const model::Action want_filter{"",         "", {"", true}, {"", true}, {"", true}, {"10.0.0.1", true},
                                  {"", true}, "", {"", true}, {"", true}, {"", true}, {"", true}};
  // Id and ObjectId are plain strings and stay empty; the nullable filters all come out as valid
  // texts, with ip as sent.
  EXPECT_EQ(model_->filter, want_filter);

  model_->rows.clear();
  ::testing::internal::CaptureStdout();
  // No body and no content type is still served, with an empty filter and "0\n" printed.
  EXPECT_EQ(Served({"GET", "/get-actions", "", ""}),
            R"({"success":true,"code":200,"msg":"OK","data":{"actions":[],"total":0}})");
  EXPECT_EQ(Printed(), "0\n");

  // The store error yields code 500 with a fixed message instead of the store's text; the printed
  // count is 0 because FakeModel returns err before rows. The error is logged once.
  model_->err = platform::Wrap(platform::NewPlainError("sql: connection refused"), "query");
  model_->rows = {full};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Served({"GET", "/get-actions", "{}"}),
            R"({"success":false,"code":500,"msg":"服务器开小差啦，稍后再来试一试","data":null})");
  EXPECT_EQ(Printed(), "0\n");
  EXPECT_EQ(platform::logx::TakeCapturedForTest().size(), 1u);
}

TEST_F(HandlerTest, GetActionsByIpCopiesTheReply) {
  // A total of 7 is passed through as given, not recounted from the two rows.
  rpc_->by_ip_out.set_total(7);
  auto* a = rpc_->by_ip_out.add_data();
  a->set_id("1");
  a->set_ip("10.0.0.1");
  a->set_data("payload & more");
  rpc_->by_ip_out.add_data()->set_subjectaction("login");
  EXPECT_EQ(Served({"GET", "/get-actions-by-ip", R"({"ip":"10.0.0.1"})"}),
            R"({"success":true,"code":200,"msg":"OK","data":{"actions":[)"
            R"({"id":"1","subjectId":"","subjectName":"","subjectDescription":"","subjectType":"",)"
            R"("subjectAction":"","objectId":"","objectName":"","objectDescription":"","ip":"10.0.0.1",)"
            R"("requestUrl":"","executeDate":"","data":"payload \u0026 more"},)"
            R"({"id":"","subjectId":"","subjectName":"","subjectDescription":"","subjectType":"",)"
            R"("subjectAction":"login","objectId":"","objectName":"","objectDescription":"","ip":"",)"
            R"("requestUrl":"","executeDate":"","data":""}],"total":7}})");

  // Status code 30400 becomes the envelope code unchanged, with the status message as msg.
  rpc_->err = platform::rpc::NewStatusError(30400, "bad ip");
  EXPECT_EQ(Served({"GET", "/get-actions-by-ip", R"({"ip":"x"})"}),
            R"({"success":false,"code":30400,"msg":"bad ip","data":null})");
}

TEST_F(HandlerTest, GetActionsByConditionsPassesTheReplyOn) {
  // reply builds a peer answer; with with_info false its data message is never set.
  auto reply = [](bool with_info, std::vector<std::string> rows, std::vector<std::string> columns) {
    db::GetActionsByConditionsResponse r;
    r.set_msg("query failed");
    r.set_code(-3);
    r.set_msgid("m-1");
    if (with_info) {
      r.mutable_data()->set_total(2);
      for (auto& s : rows) r.mutable_data()->add_rows(s);
      for (auto& s : columns) r.mutable_data()->add_columns(s);
    }
    return r;
  };
  // The peer's reply, with its own msg, code -3 and msgId, sits whole under the envelope's data
  // while the envelope reports success. Empty repeated fields encode as null, and unset data still
  // appears with total 0.
  const std::vector<std::pair<db::GetActionsByConditionsResponse, std::string>> cases = {
      {reply(true, {"[1,\"a\"]", "[2,\"b\"]"}, {"id", "name"}),
       R"({"data":{"total":2,"rows":["[1,\"a\"]","[2,\"b\"]"],"columns":["id","name"]},)"
       R"("msg":"query failed","code":-3,"msgId":"m-1"})"},
      {reply(true, {}, {}),
       R"({"data":{"total":2,"rows":null,"columns":null},"msg":"query failed","code":-3,"msgId":"m-1"})"},
      {reply(false, {}, {}),
       R"({"data":{"total":0,"rows":null,"columns":null},"msg":"query failed","code":-3,"msgId":"m-1"})"},
  };
  for (const auto& [r, data] : cases) {
    SCOPED_TRACE(data);
    rpc_->conditions_out = r;
    EXPECT_EQ(Served({"POST", "/get-actions-by-conditions", R"({"conditions":"a = 1"})"}),
              R"({"success":true,"code":200,"msg":"OK","data":)" + data + "}");
    // The conditions text reaches the peer unchanged.
    EXPECT_EQ(rpc_->conditions_in.conditions(), "a = 1");
  }
}

TEST_F(HandlerTest, StubRoutesAnswerSuccessWithoutData) {
  // The name parameter passes only as "you" or "me", and the route is served with or without a
  // body.
  const std::vector<Call> calls = {
      {"GET", "/from/:name", "", "", std::nullopt, false, "", {{"name", "you"}}},
      {"GET", "/from/:name", R"({"anything":1})", "application/json", std::nullopt, false, "", {{"name", "me"}}},
      {"GET", "/get-actions-by-subjectName", R"({"subjectName":"x"})"},
      {"GET", "/get-actions-by-subjectType", R"({"subjectType":""})"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(Served(c), R"({"success":true,"code":200,"msg":"OK","data":null})");
  }
  // None of these routes touched the Action service or the store.
  EXPECT_EQ(rpc_->calls + model_->calls, 0);
}

}  // namespace
}  // namespace handler
