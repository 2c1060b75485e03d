/*
 * Tests span creation and propagation through the public tracing API, turning header maps into
 * contexts and back with the propagation test helpers. The fixtures install a tracer without an
 * exporter, a tracer with a file exporter writing into a per-process temporary directory, or no
 * tracer. Each test relies on SetUp replacing whatever an earlier test installed. A fixed id
 * generator makes sampling decisions predictable, and the file exporter's JSON lines let each
 * recorded span field be checked.
 */
#include "platform/trace/trace.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/trace/propagation.h"
#include "platform/trace/test_headers.h"

namespace platform::trace {
namespace {

using testing_util::ExtractFrom;
using testing_util::InjectFrom;
using testing_util::kParent;

// With a tracer and no exporter, as a service without a trace endpoint runs.
class PropagationTest : public ::testing::Test {
 protected:
  // The default configuration has no endpoint, so spans propagate but none is exported.
  void SetUp() override { ASSERT_TRUE(trace::SetUp(TelemetryConf{}).ok()); }
};

TEST_F(PropagationTest, ContinuesIncomingTrace) {
  auto ctx = ExtractFrom({{"traceparent", kParent}, {"tracestate", "rojo=1"}, {"baggage", "user=bob"}});
  auto [child, span] = StartSpan(ctx, "/from/:name", SpanKind::kServer);
  EXPECT_EQ(child->Span().TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The child keeps the trace but gets a fresh span id rather than the caller's.
  EXPECT_NE(child->Span().SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_TRUE(child->Span().sampled());
  auto out = InjectFrom(child);
  EXPECT_EQ(out["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-" + child->Span().SpanIdHex() + "-01");
  EXPECT_EQ(out["tracestate"], "rojo=1");
  EXPECT_EQ(out["baggage"], "user=bob");
  span->End();
}

TEST_F(PropagationTest, FollowsUnsampledCallerAndStillGivesIds) {
  auto ctx = ExtractFrom({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}});
  auto [child, span] = StartSpan(ctx, "rpc", SpanKind::kClient);
  // Sampling follows the unsampled caller, yet the child still gets a valid id and passes flags 00
  // on.
  EXPECT_FALSE(span->Recording());
  EXPECT_TRUE(child->Span().valid());
  EXPECT_EQ(InjectFrom(child)["traceparent"],
            "00-4bf92f3577b34da6a3ce929d0e0e4736-" + child->Span().SpanIdHex() + "-00");
}

TEST_F(PropagationTest, MalformedOrMissingHeadersStartNewTrace) {
  // No header, a non-hex trace id and an all-zero trace id must each start a new trace, which
  // drops the incoming tracestate and baggage.
  for (const char* tp : {"", "00-zz-00f067aa0ba902b7-01", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}) {
    SCOPED_TRACE(tp);
    std::map<std::string, std::string> headers;
    if (*tp) {
      headers["traceparent"] = tp;
    }
    headers["tracestate"] = "rojo=1";
    headers["baggage"] = "bad baggage";
    auto ctx = ExtractFrom(headers);
    EXPECT_FALSE(ctx->Span().valid());
    auto [child, span] = StartSpan(ctx, "/x", SpanKind::kServer);
    EXPECT_TRUE(child->Span().valid());
    auto out = InjectFrom(child);
    EXPECT_EQ(out.count("tracestate"), 0u);
    EXPECT_EQ(out.count("baggage"), 0u);
    // The version (2 hex chars), trace id (32), span id (16) and flags (2), joined by three
    // dashes, make 55 characters.
    EXPECT_EQ(out["traceparent"].size(), 55u);
  }
}

TEST(NoTracerTest, DisabledOrFailedSetUpRemovesTheTracerAndMakesNoSpan) {
  TelemetryConf disabled;
  disabled.Disabled = true;
  TelemetryConf broken;
  broken.Batcher = "file";
  broken.Endpoint = "/nonexistent-dir/spans.json";
  const std::map<std::string, std::string> incoming = {
      {"traceparent", kParent}, {"tracestate", "rojo=1"}, {"baggage", "user=bob"}};
  for (const TelemetryConf& conf : {disabled, broken}) {
    SCOPED_TRACE(conf.Disabled ? "disabled" : "exporter fails");
    // A tracer is re-installed each round so that each configuration is checked for removing one.
    ASSERT_TRUE(trace::SetUp(TelemetryConf{}).ok());
    ASSERT_TRUE(Enabled());
    EXPECT_EQ(trace::SetUp(conf).ok(), conf.Disabled);
    EXPECT_FALSE(Enabled());

    auto ctx = ExtractFrom(incoming);
    auto [child, span] = StartSpan(ctx, "/from/:name", SpanKind::kServer);
    // Same pointer: the incoming context comes back untouched.
    EXPECT_EQ(child, ctx);
    EXPECT_FALSE(span->Recording());
    EXPECT_EQ(InjectFrom(child), incoming);

    // Without a tracer a root request gets no ids at all, so nothing is injected.
    auto [fresh, fresh_span] = StartSpan(Context::Background(), "/x", SpanKind::kServer);
    EXPECT_FALSE(fresh->Span().valid());
    EXPECT_TRUE(InjectFrom(fresh).empty());
    // Without a tracer these calls do nothing, and no span counts as dropped.
    fresh_span->End();
    ForceFlush();
    Shutdown();
    EXPECT_EQ(DroppedSpans(), 0u);
  }
}

TEST(SamplerTest, RatioAppliesToNewTracesWithInjectedIds) {
  // Trace ids whose lower half counts up through the whole range: a ratio of
  // 0.25 samples the first quarter of them.
  constexpr uint64_t kStep = UINT64_MAX / 100;
  uint64_t next = kStep / 2;  // the middle of each hundredth
  SetIdGenerator([&](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Each byte is taken from next in big-endian order, with the shift cycling every 8 bytes.
      // Both halves of a 16-byte trace id therefore equal next, and so does an 8-byte span id; the
      // low bit set on byte 0 below changes only the high half.
      out[i] = static_cast<uint8_t>(next >> (8 * ((n - 1 - i) % 8)));
    }
    // Only trace ids advance the counter, so span draws do not skip steps.
    if (n == 16) {
      next += kStep;
    }
    out[0] |= 1;  // never all zeros
  });
  TelemetryConf conf;
  conf.Name = "sampler-test";
  conf.Sampler = 0.25;
  ASSERT_TRUE(trace::SetUp(conf).ok());
  int sampled = 0;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, span] = StartSpan(Context::Background(), "root", SpanKind::kServer);
    sampled += ctx->Span().sampled() ? 1 : 0;
    // With i = 24, next sits at 24.5% of the range, below 0.25; with i = 25 it sits at 25.5%,
    // above it, which is where sampling stops.
    EXPECT_EQ(ctx->Span().sampled(), i < 25) << i;
  }
  // Cleared before next goes out of scope, because the generator refers to it.
  SetIdGenerator(nullptr);
  EXPECT_EQ(sampled, 25);
}

class FileExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The per-process name keeps parallel test processes from sharing files.
    dir_ = std::filesystem::temp_directory_path() / ("trace-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Stops the exporter before its file's directory is removed.
    Shutdown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(FileExportTest, WritesFinishedSpansAsJsonLines) {
  auto path = dir_ / "spans.json";
  TelemetryConf conf;
  conf.Name = "action-api";
  conf.Endpoint = path.string();
  conf.Batcher = "file";
  // A umask of 0 makes the check below see exactly the mode the exporter creates the file with,
  // 0666.
  mode_t old = umask(0);
  Error err = trace::SetUp(conf);
  umask(old);
  ASSERT_TRUE(err.ok()) << ErrorText(err);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0666));

  auto [server_ctx, server] = StartSpan(ExtractFrom({{"traceparent", kParent}}), "/get-actions", SpanKind::kServer);
  auto [client_ctx, client] = StartSpan(server_ctx, "sql", SpanKind::kClient);
  client->SetAttribute("sql.method", "QueryRows");
  client->SetAttribute("rows", int64_t{3});
  client->AddEvent("message", {{"message.type", "SENT"}}, {{"message.id", 1}});
  client->AddEvent("message", {{"message.type", "RECEIVED"}}, {{"message.id", 1}});
  // Quotes, a backslash, a newline and a tab must survive JSON escaping and parsing unchanged.
  client->SetAttribute("sql.statement", "select \"a\\b\"\n\tfrom t");
  client->SetError("boom");
  client->End();
  client->End();  // once only
  server->SetOk();
  server->End();
  // Waits until the file exporter has written both spans.
  ForceFlush();

  std::ifstream in(path);
  std::vector<rapidjson::Document> lines;
  for (std::string line; std::getline(in, line);) {
    lines.emplace_back().Parse(line.c_str());
    ASSERT_FALSE(lines.back().HasParseError()) << line;
  }
  // The client span ended first, so it is the first line.
  ASSERT_EQ(lines.size(), 2u);
  const auto& sql = lines[0];
  EXPECT_STREQ(sql["name"].GetString(), "sql");
  EXPECT_STREQ(sql["kind"].GetString(), "client");
  EXPECT_STREQ(sql["traceId"].GetString(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(std::string(sql["parentSpanId"].GetString()), server_ctx->Span().SpanIdHex());
  EXPECT_STREQ(sql["attributes"]["sql.method"].GetString(), "QueryRows");
  EXPECT_EQ(sql["attributes"]["rows"].GetInt64(), 3);
  EXPECT_STREQ(sql["events"][0]["name"].GetString(), "message");
  EXPECT_EQ(sql["events"][0]["attributes"]["message.id"].GetInt64(), 1);
  ASSERT_EQ(sql["events"].Size(), 2u);
  EXPECT_STREQ(sql["events"][1]["attributes"]["message.type"].GetString(), "RECEIVED");
  EXPECT_STREQ(sql["attributes"]["sql.statement"].GetString(), "select \"a\\b\"\n\tfrom t");
  EXPECT_STREQ(sql["traceFlags"].GetString(), "01");
  EXPECT_STREQ(sql["status"]["code"].GetString(), "Error");
  EXPECT_STREQ(sql["status"]["description"].GetString(), "boom");
  EXPECT_STREQ(sql["resource"]["service.name"].GetString(), "action-api");
  EXPECT_LE(sql["startTimeUnixNano"].GetInt64(), sql["endTimeUnixNano"].GetInt64());
  const auto& root = lines[1];
  // The server span's parent is the span id from the incoming traceparent.
  EXPECT_STREQ(root["parentSpanId"].GetString(), "00f067aa0ba902b7");
  EXPECT_STREQ(root["status"]["code"].GetString(), "Ok");
}

TEST_F(FileExportTest, UnopenableFileFailsCreation) {
  TelemetryConf conf;
  conf.Name = "x";
  conf.Endpoint = (dir_ / "missing" / "spans.json").string();
  conf.Batcher = "file";
  Error err = trace::SetUp(conf);
  ASSERT_FALSE(err.ok());
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(ErrorText(err).rfind("file exporter endpoint error: ", 0), 0u) << ErrorText(err);

  // An unknown batcher kind also makes SetUp fail.
  conf.Batcher = "carrier-pigeon";
  EXPECT_FALSE(trace::SetUp(conf).ok());
}

}  // namespace
}  // namespace platform::trace
