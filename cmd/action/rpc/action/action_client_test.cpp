/*
 * Exercises the Action client built by NewAction over platform::rpc::Client against a
 * ScriptedPeer, a local server that records each call's metadata and deadline and answers through
 * a script a test can replace. The fixture points a one-endpoint config at its own peer, and Dial
 * turns a config into a client, failing the test on start-up errors. OutputCapture brackets a
 * stretch of calls so their JSON log lines can be checked. The suite installs the test logger and
 * resolvers once, while SetUp reinstalls the default tracer before every test because some tests
 * swap or shut it down.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/action/rpc/action/default_action.h"
#include "cmd/action/rpc/action/scripted_peer.h"
#include "platform/core/test_ports.h"
#include "platform/discov/resolvers.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/rpc/client.h"
#include "platform/trace/trace.h"
#include "platform/transport/status.h"

namespace actionclient {
namespace {

using platform::Context;
using platform::RpcClientConf;
using platform::rpc::AsStatus;
using platform::rpc::Client;
using platform::rpc::CodeOf;
using testing::ScriptedPeer;

// A loopback port that nothing listens on.
int ClosedPort() {
  return platform::testing::UnusedLoopbackPort();
}

// One parsed log line; has_duration and has_trace record only whether those keys were present, not
// their values.
struct LogEntry {
  std::string level;
  std::string content;
  bool has_duration = false;
  bool has_trace = false;
};

// Collects the log entries written while alive (the logger keeps them in
// memory in test mode).
class OutputCapture {
 public:
  // Flushes and drains anything already captured, so Entries sees only lines logged after this
  // object was built.
  OutputCapture() {
    platform::logx::Flush();
    platform::logx::TakeCapturedForTest();
  }

  std::vector<LogEntry> Entries() {
    platform::logx::Flush();
    std::vector<LogEntry> out;
    // Draining means a second Entries call returns only lines logged since the first.
    for (const auto& line : platform::logx::TakeCapturedForTest()) {
      rapidjson::Document doc;
      // Lines that are not JSON objects with a content key are dropped; a missing level becomes an
      // empty string.
      if (doc.Parse(line.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("content")) {
        continue;
      }
      LogEntry e;
      e.level = doc.HasMember("level") ? doc["level"].GetString() : "";
      e.content = doc["content"].GetString();
      e.has_duration = doc.HasMember("duration");
      e.has_trace = doc.HasMember("trace");
      out.push_back(e);
    }
    return out;
  }
};

class ActionClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::logx::SetUpForTest();
    platform::discov::InstallResolvers();
  }
  // The tracer of a service with tracing on and no trace endpoint.
  void SetUp() override { ASSERT_TRUE(platform::trace::SetUp(platform::TelemetryConf{}).ok()); }

  // Tests that reuse peer_ across cases dial a new client from this each time, so
  // peer_.Calls().at(i) is the i-th case's call.
  RpcClientConf Conf() const {
    RpcClientConf c;
    c.Endpoints = {peer_.Address()};
    return c;
  }
  // Returns nullptr when Client::New fails, after the EXPECT has already marked the test failed;
  // callers ASSERT_NE on it.
  std::shared_ptr<Action> Dial(const RpcClientConf& conf) {
    auto cli = Client::New(conf);
    EXPECT_TRUE(cli.ok()) << platform::ErrorText(cli.error());
    return cli.ok() ? NewAction(cli.value()) : nullptr;
  }
  std::string CallName(const std::string& method) const { return "direct:/" + peer_.Address() + method; }

  ScriptedPeer peer_;
  platform::ContextPtr bg_ = Context::Background();
};

// Each case checks the exact error text from Client::New; the direct dial error writes the target
// with three slashes.
TEST_F(ActionClientTest, StartUpErrors) {
  int closed = ClosedPort();
  std::string addr = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    RpcClientConf conf;
    std::string want;
  };
  RpcClientConf down;
  down.Endpoints = {addr};
  RpcClientConf no_hosts;
  RpcClientConf no_key;
  // Hosts are set but the key is empty, so New fails on the key check without dialling.
  no_key.Etcd.Hosts = {"127.0.0.1:2379"};
  RpcClientConf etcd;
  etcd.Etcd.Hosts = {addr};
  etcd.Etcd.Key = "action.rpc";
  std::vector<Case> cases = {
      // Blocks for the 3-second dial limit.
      {"peer down", down,
       "rpc dial: direct:///" + addr + ", error: context deadline exceeded, make sure rpc service \"" + addr +
           "\" is already started"},
      {"no etcd hosts", no_hosts, "empty etcd hosts"},
      {"no etcd key", no_key, "empty etcd key"},
      // Blocks for the etcd client's 5-second dial limit.
      {"etcd unreachable", etcd,
       "rpc dial: etcd://" + addr + "/action.rpc, error: etcd cluster " + addr +
           ": context deadline exceeded, make sure rpc service \"etcd://" + addr + "/action.rpc\" is already started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = Client::New(c.conf);
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(platform::ErrorText(cli.error()), c.want);
  }
}

// NonBlock lets New succeed with nothing listening; with the breaker off, the call's error is the
// transport status Unavailable.
TEST_F(ActionClientTest, NonBlockStartsWithPeerDownAndCallsFailUnavailable) {
  RpcClientConf conf;
  conf.Endpoints = {"127.0.0.1:" + std::to_string(ClosedPort())};
  conf.NonBlock = true;
  conf.Middlewares.Breaker = false;
  auto action = Dial(conf);
  ASSERT_NE(action, nullptr);
  auto res = action->Ping(bg_, db::Request());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.error()), platform::rpc::kUnavailable);
}

TEST_F(ActionClientTest, SeveralAddressesReachTheLivePeer) {
  RpcClientConf conf;
  // A closed port and an empty entry sit beside the live peer, yet all five calls succeed and the
  // peer counts five, so calls reach only the live address.
  conf.Endpoints = {"127.0.0.1:" + std::to_string(ClosedPort()), "", peer_.Address()};
  auto action = Dial(conf);
  ASSERT_NE(action, nullptr);
  db::Request req;
  req.set_ping("hi");
  for (int i = 0; i < 5; ++i) {
    auto res = action->Ping(bg_, req);
    ASSERT_TRUE(res.ok()) << platform::ErrorText(res.error());
  }
  EXPECT_EQ(peer_.Calls().size(), 5u);
}

TEST_F(ActionClientTest, CredentialsOnlyWhenAppAndTokenBothSet) {
  struct Case {
    std::string app, token;
    bool sent;
  };
  // Credentials go out only when both App and Token are non-empty; either one alone sends neither
  // key.
  std::vector<Case> cases = {{"app1", "tok1", true}, {"app1", "", false}, {"", "tok1", false}, {"", "", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.app + "/" + c.token);
    auto conf = Conf();
    conf.App = c.app;
    conf.Token = c.token;
    auto action = Dial(conf);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->Ping(bg_, db::Request()).ok());
    auto seen = peer_.Calls().at(i);
    if (c.sent) {
      ASSERT_EQ(seen.metadata.count("app"), 1u);
      ASSERT_EQ(seen.metadata.count("token"), 1u);
      EXPECT_EQ(seen.metadata.find("app")->second, c.app);
      EXPECT_EQ(seen.metadata.find("token")->second, c.token);
    } else {
      EXPECT_EQ(seen.metadata.count("app"), 0u);
      EXPECT_EQ(seen.metadata.count("token"), 0u);
    }
  }
}

TEST_F(ActionClientTest, DeadlineIsTheEarlierOfCallerAndTimeout) {
  using std::chrono::milliseconds;
  // timeout and timeout_switch set the client's Timeout and its timeout middleware; caller is the
  // caller's own deadline; max and min bound what the peer sees. For "earlier caller deadline" the
  // 300 ms caller deadline beats the 2000 ms timeout. For "switch off keeps caller" a min of 2001
  // proves the disabled 2000 ms timeout was not applied. A Timeout of 0 leaves the call with no
  // deadline at all.
  struct Case {
    const char* name;
    int64_t timeout;
    bool timeout_switch;
    std::optional<milliseconds> caller;
    std::optional<milliseconds> max;  // none: the peer sees no deadline
    milliseconds min;
  };
  std::vector<Case> cases = {
      {"default timeout", 2000, true, std::nullopt, milliseconds(2000), milliseconds(300)},
      {"earlier caller deadline", 2000, true, milliseconds(300), milliseconds(300), milliseconds(1)},
      {"later caller deadline", 500, true, milliseconds(60000), milliseconds(500), milliseconds(1)},
      {"timeout zero", 0, true, std::nullopt, std::nullopt, milliseconds(0)},
      {"switch off", 2000, false, std::nullopt, std::nullopt, milliseconds(0)},
      {"switch off keeps caller", 2000, false, milliseconds(60000), milliseconds(60000), milliseconds(2001)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto conf = Conf();
    conf.Timeout = c.timeout;
    conf.Middlewares.Timeout = c.timeout_switch;
    auto action = Dial(conf);
    ASSERT_NE(action, nullptr);
    auto ctx = bg_;
    std::function<void(platform::Error)> cancel;
    if (c.caller) {
      std::tie(ctx, cancel) = bg_->WithDeadline(platform::Clock::now() + *c.caller);
    }
    auto res = action->Ping(ctx, db::Request());
    ASSERT_TRUE(res.ok()) << platform::ErrorText(res.error());
    auto seen = peer_.Calls().at(i);
    if (!c.max) {
      EXPECT_FALSE(seen.timeout.has_value());
      continue;
    }
    ASSERT_TRUE(seen.timeout.has_value());
    // The timeout header rounds up to a coarser unit as values grow.
    EXPECT_LE(*seen.timeout, *c.max + *c.max / 100 + milliseconds(10));
    EXPECT_GE(*seen.timeout, c.min);
  }
}

// Builds a remote, sampled span context with trace id bytes 1, 2, 3… and span id all nines, and
// its traceparent header in "00-trace-span-01" form.
TEST_F(ActionClientTest, TraceContextReachesThePeer) {
  platform::SpanContext incoming;
  for (size_t i = 0; i < incoming.trace_id.size(); ++i) {
    incoming.trace_id[i] = static_cast<uint8_t>(i + 1);
  }
  incoming.span_id = {9, 9, 9, 9, 9, 9, 9, 9};
  incoming.flags = 1;
  incoming.remote = true;
  auto ctx = bg_->WithSpan(incoming);
  std::string incoming_header = "00-" + incoming.TraceIdHex() + "-" + incoming.SpanIdHex() + "-01";

  platform::TelemetryConf disabled;
  disabled.Disabled = true;
  for (bool tracer : {true, false}) {
    // The no-tracer pass installs a disabled tracer and leaves it installed; the fixture's SetUp
    // restores the default for the next test.
    ASSERT_TRUE(platform::trace::SetUp(tracer ? platform::TelemetryConf{} : disabled).ok());
    for (bool trace : {true, false}) {
      SCOPED_TRACE(std::string(tracer ? "tracer" : "no tracer") + (trace ? ", trace on" : ", trace off"));
      // Only a client span makes trace context of its own.
      const bool client_span = tracer && trace;
      auto conf = Conf();
      conf.Middlewares.Trace = trace;
      auto action = Dial(conf);
      ASSERT_NE(action, nullptr);
      ASSERT_TRUE(action->Ping(bg_, db::Request()).ok());
      // A call on bg_ carries no incoming span, so a traceparent appears only when the client
      // makes a span of its own.
      EXPECT_EQ(peer_.Calls().back().metadata.count("traceparent"), client_span ? 1u : 0u);

      ASSERT_TRUE(action->Ping(ctx, db::Request()).ok());
      auto seen = peer_.Calls().back();
      ASSERT_EQ(seen.metadata.count("traceparent"), 1u);
      std::string header = seen.metadata.find("traceparent")->second;
      if (client_span) {
        // Same trace, the client span's own id.
        EXPECT_NE(header.find(incoming.TraceIdHex()), std::string::npos) << header;
        EXPECT_NE(header, incoming_header);
      } else {
        // With no client span, the incoming header is forwarded unchanged.
        EXPECT_EQ(header, incoming_header);
      }
    }
  }
}

// Only Unavailable counts toward opening the breaker; NotFound and InvalidArgument are treated as
// caller errors and never cause a rejection in 100 failing calls.
TEST_F(ActionClientTest, BreakerOpensOnUnavailableButNotOnCallerErrors) {
  for (auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::NOT_FOUND, grpc::StatusCode::INVALID_ARGUMENT}) {
    SCOPED_TRACE(code);
    ScriptedPeer peer;  // a fresh address: a fresh breaker
    peer.SetScript([code](auto*, auto&, auto*) { return grpc::Status(code, "down"); });
    RpcClientConf conf;
    conf.Endpoints = {peer.Address()};
    auto action = Dial(conf);
    ASSERT_NE(action, nullptr);
    OutputCapture capture;
    int rejected = 0;
    for (int i = 0; i < 100; ++i) {
      auto res = action->Ping(bg_, db::Request());
      ASSERT_FALSE(res.ok());
      // A breaker rejection carries no RPC status, just the plain text; every other failure keeps
      // the peer's code.
      if (!AsStatus(res.error())) {
        EXPECT_EQ(platform::ErrorText(res.error()), "circuit breaker is open");
        ++rejected;
      } else {
        EXPECT_EQ(CodeOf(res.error()), static_cast<int>(code));
      }
    }
    auto entries = capture.Entries();
    if (code != grpc::StatusCode::UNAVAILABLE) {
      EXPECT_EQ(rejected, 0);
      continue;
    }
    EXPECT_GT(rejected, 0);
    // Rejected calls never reach the peer, so it sees exactly 100 minus the rejected count.
    EXPECT_EQ(peer.Calls().size(), static_cast<size_t>(100 - rejected));
    std::string callee =
        "callee: direct:/" + peer.Address() + "/action.Action/Ping, breaker is open and requests dropped";
    bool alerted = false;
    for (const auto& e : entries) {
      // The last alert naming this callee decides; it must list the peer's Unavailable error among
      // the last errors.
      if (e.level == "alert" && e.content.find(callee + "\nlast errors:\n") != std::string::npos) {
        alerted = e.content.find("rpc error: code = Unavailable desc = down") != std::string::npos;
      }
    }
    EXPECT_TRUE(alerted);
  }
}

// The status code 9 set by the script is FAILED_PRECONDITION, and the test checks that code, the
// message and both details in order arrive in the client's StatusError, including a detail with an
// empty value.
TEST_F(ActionClientTest, PeerStatusPassesThroughWithDetails) {
  std::vector<platform::rpc::StatusDetail> details = {{"type.googleapis.com/x.Info", "\x0a\x02hi"},
                                                      {"type.googleapis.com/x.More", ""}};
  peer_.SetScript([&](auto*, auto&, auto*) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not now",
                        platform::rpc::EncodeStatusDetails(9, "not now", details));
  });
  auto action = Dial(Conf());
  ASSERT_NE(action, nullptr);
  auto res = action->AddActionLog(bg_, db::AddActionLogRequest());
  ASSERT_FALSE(res.ok());
  auto st = AsStatus(res.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), 9);
  EXPECT_EQ(st->message(), "not now");
  ASSERT_EQ(st->details().size(), 2u);
  EXPECT_EQ(st->details()[0].type_url, details[0].type_url);
  EXPECT_EQ(st->details()[0].value, details[0].value);
  EXPECT_EQ(st->details()[1].type_url, details[1].type_url);
}

// A string field holding invalid UTF-8 is refused before sending, with code Internal and the peer
// seeing no call; the same request with valid multi-byte UTF-8 then succeeds.
TEST_F(ActionClientTest, InvalidUtf8IsRefusedLocally) {
  auto action = Dial(Conf());
  ASSERT_NE(action, nullptr);
  db::UpdateActionLogRequest req;
  req.set_id("1");
  req.set_subjectname("bad \xff\xfe name");
  auto res = action->UpdateActionLog(bg_, req);
  ASSERT_FALSE(res.ok());
  auto st = AsStatus(res.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), platform::rpc::kInternal);
  EXPECT_EQ(st->message(), "grpc: error while marshaling: string field contains invalid UTF-8");
  EXPECT_TRUE(peer_.Calls().empty());

  req.set_subjectname("名字 ok");
  EXPECT_TRUE(action->UpdateActionLog(bg_, req).ok());
}

// Each script casts resp to the reply type of the one method called right after it, so the script
// must match the method being called.
TEST_F(ActionClientTest, ReplyShapes) {
  // Over 4 MiB: refused by the transport.
  peer_.SetScript([](auto*, auto&, google::protobuf::Message* resp) {
    auto* out = static_cast<db::GetActionLogByIpResponse*>(resp);
    out->add_data()->set_data(std::string(5 * 1024 * 1024, 'x'));
    return grpc::Status::OK;
  });
  auto action = Dial(Conf());
  ASSERT_NE(action, nullptr);
  auto big = action->GetActionLogByIp(bg_, db::GetActionLogByIpRequest());
  ASSERT_FALSE(big.ok());
  // The reply carries 5 MiB of data, above the 4 MiB limit, so the call fails with
  // ResourceExhausted rather than returning it.
  EXPECT_EQ(CodeOf(big.error()), platform::rpc::kResourceExhausted);

  // Fields this contract does not declare are skipped.
  peer_.SetScript([](auto*, auto&, google::protobuf::Message* resp) {
    auto* out = static_cast<db::GetActionsByConditionsResponse*>(resp);
    out->set_code(7);
    out->set_msgid("m1");
    auto* unknown = out->GetReflection()->MutableUnknownFields(out);
    unknown->AddVarint(42, 1234);
    unknown->AddLengthDelimited(43, "extra");
    return grpc::Status::OK;
  });
  auto res = action->GetActionsByConditions(bg_, db::GetActionsByConditionsRequest());
  ASSERT_TRUE(res.ok()) << platform::ErrorText(res.error());
  EXPECT_EQ(res.value()->code(), 7);
  EXPECT_EQ(res.value()->msgid(), "m1");
  EXPECT_FALSE(res.value()->has_data());
  // data was never set, so has_data is false and the default instance reads total 0.
  EXPECT_EQ(res.value()->data().total(), 0);
}

// Only failures and slow calls are logged: the fast Ping writes no entry, so filtering on
// "action.Action/" leaves the failed AddActionLog and the 600 ms Ping in that order.
TEST_F(ActionClientTest, CallLogWritesFailuresAndSlowCalls) {
  auto action = Dial(Conf());
  ASSERT_NE(action, nullptr);
  // Ping requests get their text echoed back, sleeping first when it is "slow"; every other method
  // gets NotFound.
  peer_.SetScript([](auto*, const google::protobuf::Message& req, google::protobuf::Message* resp) {
    if (auto* ping = dynamic_cast<const db::Request*>(&req)) {
      if (ping->ping() == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
      }
      static_cast<db::Response*>(resp)->set_pong(ping->ping());
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "missing");
  });

  OutputCapture capture;
  db::AddActionLogRequest add;
  add.set_id("a1");
  add.set_ip("1.2.3.4");
  EXPECT_FALSE(action->AddActionLog(bg_, add).ok());
  db::Request fast;
  fast.set_ping("fast");
  EXPECT_TRUE(action->Ping(bg_, fast).ok());
  db::Request slow;
  slow.set_ping("slow");
  EXPECT_TRUE(action->Ping(bg_, slow).ok());
  auto entries = capture.Entries();

  std::vector<LogEntry> rpc;
  for (const auto& e : entries) {
    if (e.content.find("action.Action/") != std::string::npos) {
      rpc.push_back(e);
    }
  }
  ASSERT_EQ(rpc.size(), 2u);
  EXPECT_EQ(rpc[0].level, "error");
  // A failure line reads "fail - call - request text - error" at level error.
  EXPECT_EQ(rpc[0].content, "fail - " + CallName("/action.Action/AddActionLog") +
                                " - id: \"a1\" ip: \"1.2.3.4\" - rpc error: code = NotFound desc = missing");
  EXPECT_EQ(rpc[1].level, "slow");
  // A slow success line reads "[RPC] ok - slowcall - call - request - reply" at level slow.
  EXPECT_EQ(rpc[1].content,
            "[RPC] ok - slowcall - " + CallName("/action.Action/Ping") + " - ping: \"slow\" - pong: \"slow\"");
  for (const auto& e : rpc) {
    EXPECT_TRUE(e.has_duration);
    EXPECT_TRUE(e.has_trace);
  }
}

TEST_F(ActionClientTest, CancellingTheCallerStopsTheCall) {
  // The script polls every 10 ms for up to 500 rounds, about five seconds, so the call stays open
  // until the cancel arrives.
  peer_.SetScript([](grpc::ServerContext* ctx, auto&, auto*) {
    for (int i = 0; i < 500 && !ctx->IsCancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return grpc::Status::OK;
  });
  auto conf = Conf();
  // Timeout 0 removes the client deadline so only the cancel can end the call.
  conf.Timeout = 0;
  auto action = Dial(conf);
  ASSERT_NE(action, nullptr);
  auto [ctx, cancel] = bg_->WithCancel();
  // cancel is copied by an init-capture because a structured binding cannot be captured directly
  // before C++20; waiting for the peer's first call makes the cancel hit a call in flight.
  std::thread canceller([&, cancel = cancel] {
    if (peer_.WaitForCalls(1)) {
      cancel(platform::CanceledError());
    }
  });
  auto res = action->Ping(ctx, db::Request());
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.error()), platform::rpc::kCanceled);
  // A context already cancelled sends nothing more.
  auto again = action->Ping(ctx, db::Request());
  EXPECT_EQ(CodeOf(again.error()), platform::rpc::kCanceled);
  EXPECT_EQ(peer_.Calls().size(), 1u);
}

TEST_F(ActionClientTest, SpansAndMetricsDescribeEachCall) {
  // The file batcher writes one JSON span per line to this temporary path, named by process id so
  // parallel runs do not collide.
  auto path = std::filesystem::temp_directory_path() / ("rpc-spans-" + std::to_string(::getpid()) + ".json");
  platform::TelemetryConf tconf;
  tconf.Name = "action-api";
  tconf.Endpoint = path.string();
  tconf.Batcher = "file";
  ASSERT_TRUE(platform::trace::SetUp(tconf).ok());
  platform::metrics::Enable();
  peer_.SetScript([](auto*, const google::protobuf::Message& req, google::protobuf::Message* resp) {
    const auto& ping = static_cast<const db::Request&>(req);
    if (ping.ping() == "bad") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "missing");
    }
    static_cast<db::Response*>(resp)->set_pong("pong!");
    return grpc::Status::OK;
  });
  RpcClientConf conf;
  conf.Target = peer_.Address();  // plain host:port: the span names the peer
  auto action = Dial(conf);
  ASSERT_NE(action, nullptr);
  db::Request good;
  good.set_ping("good");
  db::Request bad;
  bad.set_ping("bad");
  ASSERT_TRUE(action->Ping(bg_, good).ok());
  ASSERT_FALSE(action->Ping(bg_, bad).ok());
  // Flushing and shutting down writes out both spans before the file is read; the next test's
  // SetUp installs a fresh tracer.
  platform::trace::ForceFlush();
  platform::trace::Shutdown();

  std::ifstream in(path);
  std::vector<rapidjson::Document> spans;
  for (std::string line; std::getline(in, line);) {
    spans.emplace_back().Parse(line.c_str());
    ASSERT_FALSE(spans.back().HasParseError()) << line;
  }
  std::filesystem::remove(path);
  ASSERT_EQ(spans.size(), 2u);
  struct Want {
    int64_t code;
    int64_t sent, received;
    const char* status;
  };
  // received 7 is the size of a Response holding "pong!": one tag byte, one length byte and five
  // characters. The failed call has code 5 (NotFound), receives 0 bytes and ends with status
  // Error.
  std::vector<Want> wants = {{0, static_cast<int64_t>(good.ByteSizeLong()), 7, "Ok"},
                             {5, static_cast<int64_t>(bad.ByteSizeLong()), 0, "Error"}};
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& sp = spans[i];
    EXPECT_STREQ(sp["name"].GetString(), "action.Action/Ping");
    EXPECT_STREQ(sp["kind"].GetString(), "client");
    const auto& attrs = sp["attributes"];
    EXPECT_STREQ(attrs["rpc.system"].GetString(), "grpc");
    EXPECT_STREQ(attrs["rpc.service"].GetString(), "action.Action");
    EXPECT_STREQ(attrs["rpc.method"].GetString(), "Ping");
    EXPECT_STREQ(attrs["net.peer.ip"].GetString(), "127.0.0.1");
    EXPECT_EQ(std::string(attrs["net.peer.port"].GetString()), peer_.Address().substr(10));
    EXPECT_EQ(attrs["rpc.grpc.status_code"].GetInt64(), wants[i].code);
    EXPECT_STREQ(sp["status"]["code"].GetString(), wants[i].status);
    ASSERT_EQ(sp["events"].Size(), 2u);
    EXPECT_STREQ(sp["events"][0]["attributes"]["message.type"].GetString(), "SENT");
    EXPECT_EQ(sp["events"][0]["attributes"]["message.uncompressed_size"].GetInt64(), wants[i].sent);
    EXPECT_STREQ(sp["events"][1]["attributes"]["message.type"].GetString(), "RECEIVED");
    EXPECT_EQ(sp["events"][1]["attributes"]["message.uncompressed_size"].GetInt64(), wants[i].received);
  }
  EXPECT_STREQ(spans[1]["status"]["description"].GetString(), "missing");

  std::string page = platform::metrics::Render();
  EXPECT_NE(page.find("# HELP rpc_client_requests_code_total rpc client requests code count."), std::string::npos);
  // The code counter has one series per method and code, so the good and bad calls each count 1,
  // while the duration histogram counts both calls under one method.
  EXPECT_NE(page.find("rpc_client_requests_code_total{method=\"/action.Action/Ping\",code=\"0\"} 1"), std::string::npos)
      << page;
  EXPECT_NE(page.find("rpc_client_requests_code_total{method=\"/action.Action/Ping\",code=\"5\"} 1"),
            std::string::npos);
  EXPECT_NE(page.find("# HELP rpc_client_requests_duration_ms rpc client requests duration(ms)."), std::string::npos);
  EXPECT_NE(page.find("rpc_client_requests_duration_ms_count{method=\"/action.Action/Ping\"} 2"), std::string::npos);
}

// ValidUtf8Strings reaches into every element of the repeated data field. A truncated multi-byte
// sequence in the second element fails it; after clearing that, a lone 0xff byte in the first
// element's data fails it as well.
TEST(ValidUtf8StringsTest, LooksIntoRepeatedMessagesAndTexts) {
  db::GetActionLogByIpResponse resp;
  resp.set_total(2);
  resp.add_data()->set_ip("10.0.0.1");
  resp.add_data()->set_subjectname("名字");
  EXPECT_TRUE(platform::rpc::ValidUtf8Strings(resp));
  resp.mutable_data(1)->set_objectname("bad \xc3");
  EXPECT_FALSE(platform::rpc::ValidUtf8Strings(resp));
  resp.mutable_data(1)->set_objectname("");
  resp.mutable_data(0)->set_data("\xff");
  EXPECT_FALSE(platform::rpc::ValidUtf8Strings(resp));
}

}  // namespace
}  // namespace actionclient
