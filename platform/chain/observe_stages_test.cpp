/*
 * Drives AccessLogStage, TraceStage and StatisticsStage one request at a time. Each stage is
 * wrapped around a fake inner handler with Around and run with RunAndWait. The access log tests
 * check the exact entry text, its level (info, error, slow), the request dump with redaction and
 * clipping, and the size bounds on entries. LogOf backdates the exchange's start so the stage
 * measures a chosen duration. The trace tests check that the caller's traceparent and tracestate
 * are continued and sent back, with and without a working tracer.
 */
#include <gtest/gtest.h>

#include "platform/chain/chain_test_util.h"
#include "platform/chain/request_info.h"
#include "platform/chain/stages.h"

namespace platform::chain {
namespace {

using std::chrono::milliseconds;
using testing::CaptureLogs;
using testing::InstallTracer;
using testing::LogEntry;
using testing::MakeExchange;
using testing::RunAndWait;

// Captures the stage by reference, so the returned Next is only usable while the stage lives; each
// test keeps its stage in scope until RunAndWait returns.
http::Next Around(http::Stage& stage, const http::Next& inner) {
  return [&stage, inner](const http::ExchangePtr& ex, http::Done done) { stage.Handle(ex, inner, std::move(done)); };
}

// Stands in for a handler: it sets the body the handler read (which the request dump shows),
// writes the status and body, and completes without error.
http::Next Answer(int status, std::string body) {
  return [status, body](const http::ExchangePtr& ex, http::Done done) {
    ex->body_seen = R"({"ip":"1.2.3.4"})";
    ex->resp.WriteHeader(status);
    ex->resp.Write(body);
    done(nullptr);
  };
}

// Backdating start by age makes the stage see that much elapsed time, which decides whether a slow
// entry is written.
std::vector<LogEntry> LogOf(bool verbose, int status, Clock::duration age, const http::ExchangePtr& ex) {
  AccessLogStage stage(verbose);
  ex->start = Clock::now() - age;
  return CaptureLogs([&] { RunAndWait(Around(stage, Answer(status, "{\"code\":0}")), ex); });
}

http::ExchangePtr PostRequest(bool forwarded) {
  std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", "curl/8.0"},
                                                           {"Content-Type", "application/json"}};
  // The forwarded address lets the tests tell which address an entry shows, since the peer address
  // differs from it.
  if (forwarded) headers.emplace_back("X-Forwarded-For", "203.0.113.9");
  return MakeExchange("POST", "/get-actions-by-ip?x=1", headers);
}

// The dump the stage is expected to write for PostRequest: request line, headers in order, blank
// line, then the body Answer sets.
std::string DumpOf(bool forwarded) {
  return "POST /get-actions-by-ip?x=1 HTTP/1.1\r\nUser-Agent: curl/8.0\r\nContent-Type: application/json\r\n" +
         std::string(forwarded ? "X-Forwarded-For: 203.0.113.9\r\n" : "") + "\r\n" + R"({"ip":"1.2.3.4"})";
}

TEST(AccessLogStageTest, PlainEntries) {
  auto logs = LogOf(false, 200, milliseconds(3), PostRequest(true));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "info");
  // Plain entries give status, method and URI, the X-Forwarded-For address and the User-Agent; the
  // duration goes in its own field, ending in "ms".
  EXPECT_EQ(logs[0].content, "[HTTP] 200 - POST /get-actions-by-ip?x=1 - 203.0.113.9 - curl/8.0");
  EXPECT_FALSE(logs[0].duration.empty());
  EXPECT_EQ(logs[0].duration.substr(logs[0].duration.size() - 2), "ms");

  logs = LogOf(false, 503, milliseconds(3), PostRequest(false));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].content, "[HTTP] 503 - POST /get-actions-by-ip?x=1 - 10.1.2.3:40000 - curl/8.0\n" + DumpOf(false));

  // 700 ms is above the 500 ms slow threshold, so a slow entry follows the info one, ending in
  // slowcall(duration).
  logs = LogOf(false, 200, milliseconds(700), PostRequest(false));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "info");
  EXPECT_EQ(logs[1].level, "slow");
  const std::string head = "[HTTP] 200 - POST /get-actions-by-ip?x=1 - 10.1.2.3:40000 - curl/8.0 - slowcall(";
  EXPECT_EQ(logs[1].content.substr(0, head.size()), head);
  EXPECT_EQ(logs[1].content.substr(head.size()), logs[1].duration + ")");
}

TEST(AccessLogStageTest, VerboseEntries) {
  auto logs = LogOf(true, 200, milliseconds(3), PostRequest(true));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "info");
  // The peer address, not the forwarded one; the response body at the end.
  EXPECT_EQ(logs[0].content,
            "[HTTP] POST - 200 - 10.1.2.3:40000 - " + logs[0].duration + "\n=> " + DumpOf(true) + "\n<= {\"code\":0}");

  // In verbose mode a slow 500 gives an error entry plus a slow entry that carries the dump and
  // ends with a newline right after it.
  logs = LogOf(true, 500, milliseconds(800), PostRequest(false));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[1].level, "slow");
  EXPECT_EQ(logs[1].content,
            "[HTTP] POST - 500 - 10.1.2.3:40000 - slowcall(" + logs[1].duration + ")\n=> " + DumpOf(false) + "\n");
}

TEST(AccessLogStageTest, DumpKeepsOnly1024BodyBytes) {
  AccessLogStage stage(false);
  auto ex = MakeExchange("POST", "/add-actions");
  http::Next handler = [](const http::ExchangePtr& ex, http::Done done) {
    ex->body_seen = std::string(1024, 'a') + "TAIL";
    ex->resp.WriteHeader(500);
    done(nullptr);
  };
  auto logs = CaptureLogs([&] { RunAndWait(Around(stage, handler), ex); });
  ASSERT_EQ(logs.size(), 1u);
  // The last 1028 bytes are the 4-byte blank line ending the head and exactly 1024 body bytes;
  // "TAIL" lies past kDumpBodyLimit and is dropped.
  EXPECT_EQ(logs[0].content.substr(logs[0].content.size() - 1028), "\r\n\r\n" + std::string(1024, 'a'));
}

TEST(AccessLogStageTest, DumpRedactsCredentials) {
  struct Case {
    std::string name;
    bool redacted;
  };
  // Exact credential names in other letter cases, plus names holding token, secret, password or an
  // api-key spelling; X-Authorized-By is no exact match and holds none of the parts, so it stays
  // visible.
  const Case cases[] = {
      {"Authorization", true},    {"proxy-authorization", true}, {"Cookie", true},
      {"Set-Cookie", true},       {"X-Auth-Token", true},        {"X-Client-Secret", true},
      {"X-PASSWORD", true},       {"X-Api-Key", true},           {"x-api_key", true},
      {"ApiKey", true},           {"X-Request-Id", false},       {"Accept", false},
      {"X-Authorized-By", false},
  };
  std::vector<std::pair<std::string, std::string>> headers;
  // Each value embeds its header name, so a leak points to one header.
  for (const Case& c : cases) headers.emplace_back(c.name, "v4lue-of-" + c.name);
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "plain");
    auto logs = LogOf(verbose, 503, milliseconds(3), MakeExchange("GET", "/get-actions", headers));
    ASSERT_EQ(logs.size(), 1u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool leaked = logs[0].content.find("v4lue-of-" + c.name) != std::string::npos;
      EXPECT_EQ(leaked, !c.redacted);
      // A redacted header keeps its name as sent and shows kRedacted in place of the value.
      EXPECT_EQ(logs[0].content.find(c.name + ": [REDACTED]\r\n") != std::string::npos, c.redacted);
    }
  }
}

TEST(AccessLogStageTest, OneRequestWritesABoundedEntry) {
  // Every text of the request at the size the server lets through (a
  // megabyte of headers), and an 8 MiB answer.
  const std::string mib(1 << 20, 'a');
  // Two one-mebibyte texts feed the client address and User-Agent; 2000 padding headers of 500
  // bytes add about another megabyte to the head.
  std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", mib}, {"X-Forwarded-For", mib}};
  for (int i = 0; i < 2000; ++i) headers.emplace_back("X-Pad-" + std::to_string(i), std::string(500, 'p'));
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "plain");
    AccessLogStage stage(verbose);
    auto ex = MakeExchange("GET", "/get-actions?q=" + mib, headers);
    ex->start = Clock::now() - milliseconds(700);
    http::Next handler = [](const http::ExchangePtr& ex, http::Done done) {
      ex->body_seen = std::string(1024, 'b');
      ex->resp.WriteHeader(503);
      ex->resp.Write(std::string(8 << 20, 'r'));
      done(nullptr);
    };
    auto logs = CaptureLogs([&] { RunAndWait(Around(stage, handler), ex); });
    ASSERT_EQ(logs.size(), 2u);  // the entry and the slow entry
    // Both entries stay below 32 KiB however large the request and response are.
    for (const LogEntry& e : logs) EXPECT_LT(e.content.size(), 32u << 10);
    // The dump's head is cut at 8 KiB and still followed by the body.
    const std::string& entry = logs[0].content;
    // The dump starts on the line after the entry's first line.
    const size_t dump = entry.find("GET /get-actions?q=", entry.find('\n'));
    ASSERT_NE(dump, std::string::npos);
    // 8192 bytes of head, then the ellipsis, the restored line end and the blank line, then the
    // 1024-byte body.
    EXPECT_EQ(entry.find("...\r\n\r\n" + std::string(1024, 'b'), dump), dump + kDumpHeadLimit);
    if (!verbose) {
      // URI, client address and User-Agent: 4 KiB of each.
      const std::string clipped = std::string(4096, 'a') + "...";
      // The URI is clipped to 4096 bytes in all, so the 15 bytes of "/get-actions?q=" leave room
      // for 4081 bytes of the query.
      EXPECT_EQ(entry.substr(0, entry.find('\n')), "[HTTP] 503 - GET /get-actions?q=" + std::string(4096 - 15, 'a') +
                                                       "... - " + clipped + " - " + clipped);
    } else {
      // Verbose entries end with the response body clipped the same way: a space, 4096 bytes and
      // the ellipsis, 4100 bytes in all.
      EXPECT_EQ(entry.substr(entry.size() - 4100), " " + std::string(4096, 'r') + "...");
    }
  }
}

TEST(TraceStageTest, ContinuesTheCallersTraceAndAnswersWithTheSpan) {
  InstallTracer();
  TraceStage stage("/from/:name");
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The traceparent value is version, trace id, parent span id and flags; the stage must keep the
  // trace id and the flags.
  auto ex =
      MakeExchange("GET", "/from/you",
                   {{"traceparent", "00-" + trace_id + "-00f067aa0ba902b7-01"}, {"tracestate", "congo=t61rcWkgMzE"}});
  SpanContext inside;
  http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
    inside = ex->ctx->Span();
    done(nullptr);
  };
  RunAndWait(Around(stage, handler), ex);
  ASSERT_TRUE(inside.valid());
  EXPECT_EQ(inside.TraceIdHex(), trace_id);
  // The handler runs inside a new server span, so its span id differs from the caller's parent id,
  // and the answer's traceparent names that new span.
  EXPECT_NE(inside.SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_EQ(ex->resp.headers.GetOr("traceparent"), "00-" + trace_id + "-" + inside.SpanIdHex() + "-01");
  EXPECT_EQ(ex->resp.headers.GetOr("tracestate"), "congo=t61rcWkgMzE");
}

// Tracing switched off, or an exporter that could not be made: the answer and
// the handler see only the trace context that came with the request.
TEST(TraceStageTest, WithoutTracerPassesOnOnlyTheCallersContext) {
  // A file exporter writing into a missing directory cannot be made, so SetUp reports failure for
  // it and success only for the disabled configuration.
  TelemetryConf broken;
  broken.Batcher = "file";
  broken.Endpoint = "/nonexistent-dir/spans.json";
  TelemetryConf disabled;
  disabled.Disabled = true;
  const std::vector<std::pair<std::string, std::string>> incoming = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"tracestate", "congo=t61rcWkgMzE"},
      {"baggage", "user=bob"}};
  for (const TelemetryConf& conf : {disabled, broken}) {
    SCOPED_TRACE(conf.Disabled ? "disabled" : "exporter fails");
    InstallTracer();
    EXPECT_EQ(trace::SetUp(conf).ok(), conf.Disabled);
    for (bool with_context : {true, false}) {
      SCOPED_TRACE(with_context ? "context came" : "no context");
      TraceStage stage("/from/:name");
      auto ex = MakeExchange("GET", "/from/you", with_context ? incoming : decltype(incoming){});
      SpanContext inside;
      http::Next handler = [&](const http::ExchangePtr& ex, http::Done done) {
        inside = ex->ctx->Span();
        done(nullptr);
      };
      RunAndWait(Around(stage, handler), ex);
      std::vector<std::pair<std::string, std::string>> answered;
      // Collects which incoming trace headers, baggage included, the answer echoes back.
      for (const auto& [name, value] : incoming) {
        if (auto v = ex->resp.headers.Get(name)) answered.emplace_back(name, std::string(*v));
      }
      EXPECT_EQ(answered, with_context ? incoming : decltype(incoming){});
      // No new span is opened: the handler sees the caller's span id, or an invalid span when no
      // context came.
      EXPECT_EQ(inside.valid() ? inside.SpanIdHex() : "", with_context ? "00f067aa0ba902b7" : "");
    }
  }
}

TEST(StatisticsStageTest, CountsEveryCompletion) {
  auto stats = std::make_shared<stat::RequestStats>("api");
  StatisticsStage stage(stats);
  // Each status, 400 and 500 included, is one completion for the statistics.
  for (int status : {200, 400, 500}) RunAndWait(Around(stage, Answer(status, "")), MakeExchange("GET", "/x"));
  auto report = stats->Take();
  ASSERT_TRUE(report.has_value());
  // The three completions read as 3 per 60 seconds, and none is counted as a drop.
  EXPECT_NEAR(report->qps * 60, 3, 1e-9);
  EXPECT_EQ(report->drops, 0);
}

}  // namespace
}  // namespace platform::chain
