
/*
 * Exercises every trace exporter end to end against loopback receivers and checks what each one
 * sends. Spans are started through the tracing API, the pipeline is installed from a TelemetryConf
 * by the fixture, and ForceFlush pushes the batch out before the receiver is read. Zipkin JSON and
 * OTLP protobuf are parsed with their libraries. Jaeger Thrift, both the binary form sent to a
 * collector and the compact form sent to an agent, is decoded by a small generic reader and
 * checked field by field. Separate tests cover batcher name parsing, creation errors, collector
 * failures and agent datagram splitting.
 */
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/trace/exporter.h"
#include "platform/trace/jaeger_agent_exporter.h"
#include "platform/trace/propagation.h"
#include "platform/trace/proto/otlp_trace.grpc.pb.h"
#include "platform/trace/test_http_receiver.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

using testing_util::HttpReceiver;

namespace otlp = opentelemetry::proto::collector::trace::v1;

// An incoming W3C traceparent; the tests expect its trace id on every span and its span id as the
// parent of the server span.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Thrift values decoded generically, enough to check what the exporters send.
struct TValue;
using TStruct = std::map<int16_t, TValue>;
// One decoded Thrift value. Each accessor uses std::get, so asking for the wrong alternative
// throws std::bad_variant_access and the test fails.
struct TValue {
  std::variant<int64_t, double, bool, std::string, std::vector<TValue>, TStruct> v;
  int64_t i() const { return std::get<int64_t>(v); }
  const std::string& s() const { return std::get<std::string>(v); }
  const std::vector<TValue>& list() const { return std::get<std::vector<TValue>>(v); }
  const TStruct& st() const { return std::get<TStruct>(v); }
};

// Reads Thrift from a byte view in either the binary or the compact protocol, advancing p_. Byte
// uses at(), so running past the end throws std::out_of_range instead of reading beyond the data.
class ThriftReader {
 public:
  ThriftReader(std::string_view data, bool compact) : d_(data), compact_(compact) {}
  bool done() const { return p_ == d_.size(); }
  uint8_t Byte() { return static_cast<uint8_t>(d_.at(p_++)); }
  // Little-endian base-128: each byte gives 7 bits and a set high bit means more follow, e.g. 0x96
  // 0x01 gives 0x16 | 1<<7 = 150.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = Byte();
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        return v;
      }
    }
  }
  // Undoes zigzag encoding, where odd values are negative: 3 gives 1 ^ -1 = -2 and 4 gives 2 ^ 0 =
  // 2.
  int64_t Zigzag() {
    uint64_t u = Varint();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  // Big-endian unsigned of n bytes, e.g. Be(2) on 0x01 0x02 gives 258.
  uint64_t Be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = v << 8 | Byte();
    }
    return v;
  }
  std::string Str() {
    // Compact strings carry a varint length; binary strings carry a 4-byte big-endian one.
    size_t n = compact_ ? Varint() : Be(4);
    std::string s(d_.substr(p_, n));
    p_ += n;
    return s;
  }
  // Reads fields until the stop byte 0, keyed by field id; a repeated id keeps the last value.
  TStruct Struct() {
    TStruct out;
    int16_t last = 0;
    while (true) {
      uint8_t h = Byte();
      if (h == 0) {
        return out;
      }
      int type;
      int16_t id;
      if (compact_) {
        type = h & 0x0f;
        // In compact headers a nonzero high nibble is the id's delta from the previous field, e.g.
        // last 3 with nibble 2 gives id 5; a zero nibble means a zigzag id follows.
        id = (h >> 4) ? static_cast<int16_t>(last + (h >> 4)) : static_cast<int16_t>(Zigzag());
        last = id;
        // Compact booleans live in the header's type nibble (1 true, 2 false) with no value bytes,
        // so the loop moves on at once.
        if (type == 1 || type == 2) {
          out[id] = TValue{type == 1};
          continue;
        }
      } else {
        type = h;
        id = static_cast<int16_t>(Be(2));
      }
      // Binary headers are a type byte followed by a 2-byte id.
      out[id] = Value(type);
    }
  }
  // Decodes one value of the given wire type; the compact and binary protocols number their types
  // differently, hence two switches.
  TValue Value(int type) {
    if (compact_) {
      switch (type) {
        case 5:
        case 6:
          // Both compact integer widths are zigzag varints, so one path serves them.
          return {Zigzag()};
        case 8:
          return {Str()};
        case 12:
          return {Struct()};
        case 9: {
          // A compact list header packs the count in the high nibble and the element type in the
          // low one; a count nibble of 15 means the real count follows as a varint.
          uint8_t h = Byte();
          size_t n = h >> 4;
          if (n == 15) {
            n = Varint();
          }
          std::vector<TValue> items;
          for (size_t i = 0; i < n; ++i) {
            items.push_back(Value(h & 0x0f));
          }
          return {items};
        }
      }
    } else {
      switch (type) {
        case 2:
          return {Byte() != 0};
        case 8:
          // The cast through int32_t sign-extends, so 0xFFFFFFFF reads as -1 rather than
          // 4294967295.
          return {static_cast<int64_t>(static_cast<int32_t>(Be(4)))};
        case 10:
          return {static_cast<int64_t>(Be(8))};
        case 11:
          return {Str()};
        case 12:
          return {Struct()};
        case 15: {
          // A binary list starts with a one-byte element type and a 4-byte count.
          int elem = Byte();
          size_t n = Be(4);
          std::vector<TValue> items;
          for (size_t i = 0; i < n; ++i) {
            items.push_back(Value(elem));
          }
          return {items};
        }
      }
    }
    // An unknown type fails the test but returns a dummy value, so decoding continues and later
    // checks still report.
    ADD_FAILURE() << "unexpected thrift type " << type;
    return {int64_t{0}};
  }

 private:
  std::string_view d_;
  bool compact_;
  size_t p_ = 0;
};

// Turns a list of Jaeger tag structs into a map from key (field 1) to value. Field 2 selects the
// value's field: 0 reads field 3, 2 reads field 5, any other type reads field 6.
std::map<std::string, TValue> Tags(const TValue& list) {
  std::map<std::string, TValue> out;
  for (const auto& t : list.list()) {
    const auto& st = t.st();
    int64_t type = st.at(2).i();
    int16_t field = type == 0 ? 3 : type == 2 ? 5 : 6;
    out[st.at(1).s()] = st.at(field);
  }
  return out;
}

// Checks a decoded Jaeger Batch holding the two spans of MakeSpans.
void CheckJaegerBatch(const TStruct& batch) {
  // MakeSpans ends the client span first, so spans[0] is the client span and spans[1] the server
  // span.
  EXPECT_EQ(batch.at(1).st().at(1).s(), "action-api");
  const auto& spans = batch.at(2).list();
  ASSERT_EQ(spans.size(), 2u);
  const auto& rpc = spans[0].st();
  EXPECT_EQ(rpc.at(5).s(), "action.Action/AddActionLog");
  // Fields 2 and 1 hold the first and last 8 bytes of kParent's trace id.
  EXPECT_EQ(static_cast<uint64_t>(rpc.at(2).i()), 0x4bf92f3577b34da6ull);
  EXPECT_EQ(static_cast<uint64_t>(rpc.at(1).i()), 0xa3ce929d0e0e4736ull);
  // The client's field 4 must equal the server's field 3, its own span id.
  EXPECT_EQ(rpc.at(4).i(), spans[1].st().at(3).i());  // parent is the server span
  EXPECT_EQ(rpc.at(7).i(), 1);
  auto tags = Tags(rpc.at(10));
  EXPECT_EQ(tags.at("rpc.system").s(), "grpc");
  EXPECT_EQ(tags.at("rpc.grpc.status_code").i(), 14);
  EXPECT_EQ(tags.at("span.kind").s(), "client");
  EXPECT_EQ(tags.at("otel.status_description").s(), "unavailable");
  EXPECT_TRUE(std::get<bool>(tags.at("error").v));
  const auto& logs = rpc.at(11).list();
  ASSERT_EQ(logs.size(), 1u);
  // A log's field 2 holds its fields as tags, the event name included under "event".
  auto fields = Tags(logs[0].st().at(2));
  EXPECT_EQ(fields.at("event").s(), "message");
  EXPECT_EQ(fields.at("message.type").s(), "SENT");
  // The server span's parent is the span id carried by kParent.
  EXPECT_EQ(spans[1].st().at(4).i(), static_cast<int64_t>(0x00f067aa0ba902b7));
}

ContextPtr Incoming() {
  // The getter answers only "traceparent", so Extract sees kParent and nothing else.
  return Extract(Context::Background(), [](std::string_view name) -> std::optional<std::string> {
    if (name == "traceparent") {
      return kParent;
    }
    return std::nullopt;
  });
}

// A server span with a failed client span under it; the client span ends first.
void MakeSpans() {
  auto [sctx, server] = StartSpan(Incoming(), "/add-actions", SpanKind::kServer);
  auto [cctx, client] = StartSpan(sctx, "action.Action/AddActionLog", SpanKind::kClient);
  client->SetAttribute("rpc.system", "grpc");
  // The event gets one string and one integer attribute; the encoders must keep both kinds.
  client->AddEvent("message", {{"message.type", "SENT"}}, {{"message.id", 1}});
  client->SetAttribute("rpc.grpc.status_code", int64_t{14});
  client->SetError("unavailable");
  client->End();
  server->End();
}

// A minimal OTLP gRPC trace service that records each request and the last authorization header
// under mu.
class TraceCollector final : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* ctx, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu);
    requests.push_back(*req);
    // gRPC metadata keys are lowercase, so "Authorization" set in the config arrives as
    // "authorization".
    auto it = ctx->client_metadata().find("authorization");
    if (it != ctx->client_metadata().end()) {
      auth.assign(it->second.data(), it->second.size());
    }
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<otlp::ExportTraceServiceRequest> requests;
  std::string auth;
};

// A loopback UDP socket standing for the Jaeger agent.
class UdpReceiver {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{5, 0};
    // The 5 s receive timeout keeps a test from hanging when nothing arrives.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpReceiver() { ::close(fd_); }
  int port() const { return port_; }
  // One datagram; empty after 5 s without one.
  std::string Receive() {
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // On timeout or error recv returns -1, which leaves the buffer empty.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ExportTest : public ::testing::Test {
 protected:
  // Stops the pipeline that Install set up, so no test's exporter outlives it.
  void TearDown() override { Shutdown(); }
  void Install(const std::string& batcher, const std::string& endpoint) {
    conf_.Name = "action-api";
    conf_.Batcher = batcher;
    conf_.Endpoint = endpoint;
    // The ASSERT returns only from Install, not from the calling test, so callers go on even after
    // a failed setup.
    Error err = trace::SetUp(conf_);
    ASSERT_TRUE(err.ok()) << ErrorText(err);
  }

  // Each exports the spans that `make` ends to a collector of its kind and
  // returns what the collector received.
  std::vector<testing_util::Received> PostedTo(const std::string& batcher, const std::string& before_port,
                                               const std::string& after_port, void (*make)()) {
    HttpReceiver rx;
    Install(batcher, before_port + std::to_string(rx.port()) + after_port);
    make();
    ForceFlush();
    return rx.requests();
  }
  struct GrpcExports {
    std::vector<otlp::ExportTraceServiceRequest> requests;
    std::string auth;
  };
  GrpcExports ExportedOverGrpc(void (*make)()) {
    TraceCollector collector;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets gRPC pick one; BuildAndStart writes the chosen port into `port`.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&collector);
    auto server = builder.BuildAndStart();
    EXPECT_NE(port, 0);
    Install("otlpgrpc", "127.0.0.1:" + std::to_string(port));
    make();
    ForceFlush();
    // The server stops before the collector's records are copied, and the lock guards that copy.
    server->Shutdown();
    std::lock_guard lock(collector.mu);
    return {collector.requests, collector.auth};
  }
  std::string SentToAgent(void (*make)()) {
    UdpReceiver rx;
    Install("jaeger", "udp://127.0.0.1:" + std::to_string(rx.port()));
    make();
    ForceFlush();
    return rx.Receive();
  }

  TelemetryConf conf_;
};

TEST_F(ExportTest, ZipkinPostsJsonV2) {
  auto reqs = PostedTo("zipkin", "http://127.0.0.1:", "/api/v2/spans", MakeSpans);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/spans");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  rapidjson::Document doc;
  doc.Parse(reqs[0].body.c_str());
  ASSERT_TRUE(doc.IsArray()) << reqs[0].body;
  ASSERT_EQ(doc.Size(), 2u);
  const auto& rpc = doc[0];
  EXPECT_STREQ(rpc["traceId"].GetString(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_STREQ(rpc["name"].GetString(), "action.Action/AddActionLog");
  EXPECT_STREQ(rpc["kind"].GetString(), "CLIENT");
  // The client's parentId is the server span's own id, keeping the two linked.
  EXPECT_STREQ(rpc["parentId"].GetString(), doc[1]["id"].GetString());
  EXPECT_STREQ(rpc["localEndpoint"]["serviceName"].GetString(), "action-api");
  EXPECT_STREQ(rpc["tags"]["rpc.grpc.status_code"].GetString(), "14");
  EXPECT_STREQ(rpc["tags"]["error"].GetString(), "unavailable");
  // An event becomes one annotation: its name, then key=value for each attribute in order.
  EXPECT_STREQ(rpc["annotations"][0]["value"].GetString(), "message message.type=SENT message.id=1");
  EXPECT_STREQ(doc[1]["kind"].GetString(), "SERVER");
  // The server span's parent is the span from the incoming traceparent.
  EXPECT_STREQ(doc[1]["parentId"].GetString(), "00f067aa0ba902b7");
}

TEST_F(ExportTest, OtlpHttpPostsProtobufWithHeadersAndPath) {
  // An empty path should fall back to "/v1/traces"; Shutdown at the end of each pass lets the next
  // Install start afresh.
  for (std::string path : {"", "/custom/traces"}) {
    SCOPED_TRACE(path);
    conf_.OtlpHttpPath = path;
    conf_.OtlpHeaders = {{"X-Api-Key", "secret-key"}};
    auto reqs = PostedTo("otlphttp", "127.0.0.1:", "", MakeSpans);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, path.empty() ? "/v1/traces" : path);
    EXPECT_EQ(reqs[0].headers["content-type"], "application/x-protobuf");
    EXPECT_EQ(reqs[0].headers["x-api-key"], "secret-key");
    otlp::ExportTraceServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(reqs[0].body));
    ASSERT_EQ(req.resource_spans_size(), 1);
    const auto& rs = req.resource_spans(0);
    EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
    EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "action-api");
    ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
    const auto& rpc = rs.scope_spans(0).spans(0);
    EXPECT_EQ(rpc.name(), "action.Action/AddActionLog");
    EXPECT_EQ(rpc.kind(), otlp::Span::SPAN_KIND_CLIENT);
    EXPECT_EQ(LowerHex(reinterpret_cast<const uint8_t*>(rpc.trace_id().data()), 16),
              "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(rpc.parent_span_id(), rs.scope_spans(0).spans(1).span_id());
    EXPECT_EQ(rpc.status().code(), otlp::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(rpc.status().message(), "unavailable");
    // Index 1, since "rpc.system" was set first and comes first.
    EXPECT_EQ(rpc.attributes(1).key(), "rpc.grpc.status_code");
    EXPECT_EQ(rpc.attributes(1).value().int_value(), 14);
    EXPECT_EQ(rpc.events(0).attributes(1).value().int_value(), 1);
    EXPECT_LE(rpc.start_time_unix_nano(), rpc.end_time_unix_nano());
    Shutdown();
  }
}

TEST_F(ExportTest, OtlpGrpcExportsToTraceService) {
  // The configured header must reach the collector as gRPC metadata.
  conf_.OtlpHeaders = {{"Authorization", "Bearer t"}};
  auto exported = ExportedOverGrpc(MakeSpans);
  ASSERT_EQ(exported.requests.size(), 1u);
  EXPECT_EQ(exported.auth, "Bearer t");
  const auto& spans = exported.requests[0].resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 2);
  EXPECT_EQ(spans[1].name(), "/add-actions");
  EXPECT_EQ(spans[1].kind(), otlp::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(LowerHex(reinterpret_cast<const uint8_t*>(spans[1].parent_span_id().data()), 8), "00f067aa0ba902b7");
}

TEST_F(ExportTest, JaegerCollectorPostsThriftBinaryBatch) {
  auto reqs = PostedTo("jaeger", "http://127.0.0.1:", "/api/traces", MakeSpans);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/traces");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-thrift");
  // false selects the binary protocol that the collector endpoint takes; done() afterwards proves
  // nothing trails the batch.
  ThriftReader r(reqs[0].body, false);
  CheckJaegerBatch(r.Struct());
  EXPECT_TRUE(r.done());
}

// The batch of an agent's emitBatch call.
TStruct EmitBatchArgument(std::string_view datagram) {
  // Compact message header: protocol id byte, version and type byte, varint sequence id, method
  // name, then the argument struct whose field 1 is the batch.
  ThriftReader r(datagram, true);
  EXPECT_EQ(r.Byte(), 0x82);
  EXPECT_EQ(r.Byte(), 0x81);  // version 1, oneway call
  r.Varint();
  EXPECT_EQ(r.Str(), "emitBatch");
  TStruct args = r.Struct();
  EXPECT_TRUE(r.done());
  return args.at(1).st();
}

TEST_F(ExportTest, JaegerAgentSendsCompactEmitBatch) {
  std::string datagram = SentToAgent(MakeSpans);
  ASSERT_FALSE(datagram.empty());
  CheckJaegerBatch(EmitBatchArgument(datagram));
}

// Every text of a decoded Thrift value.
void CollectTexts(const TValue& v, std::vector<std::string>& out) {
  // Walks lists and structs recursively and collects only string leaves, so every text the batch
  // holds gets checked.
  if (auto* s = std::get_if<std::string>(&v.v)) {
    out.push_back(*s);
  } else if (auto* list = std::get_if<std::vector<TValue>>(&v.v)) {
    for (const auto& item : *list) CollectTexts(item, out);
  } else if (auto* st = std::get_if<TStruct>(&v.v)) {
    for (const auto& [id, field] : *st) CollectTexts(field, out);
  }
}

// A request target with a byte that is not UTF-8 ends up in every kind of
// text a span holds; a clean span shares the batch.
void MakeSpansWithBadBytes() {
  // The invalid bytes go into the span name, an attribute value, an attribute key, an event name,
  // an event attribute value and the status description.
  auto [sctx, server] = StartSpan(Incoming(), "/no-route/\xff", SpanKind::kServer);
  server->SetAttribute("http.target", "/from/you?q=%ff\xff");
  server->SetAttribute("odd\xfekey", int64_t{1});
  server->AddEvent("message\xc3", {{"message.type", "SENT\xed\xa0\x80"}});
  server->SetError("down \xff");
  auto [cctx, client] = StartSpan(sctx, "action.Action/AddActionLog", SpanKind::kClient);
  client->End();
  server->End();
}

TEST_F(ExportTest, TextThatIsNotUtf8ReachesEveryFormatReplaced) {
  // The UTF-8 bytes of the replacement character each bad byte should become.
  const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD
  const std::string name = "/no-route/" + kRep, target = "/from/you?q=%ff" + kRep;
  auto check_otlp = [&](const otlp::ExportTraceServiceRequest& req) {
    ASSERT_EQ(req.resource_spans(0).scope_spans(0).spans_size(), 2);
    const auto& server = req.resource_spans(0).scope_spans(0).spans(1);
    EXPECT_EQ(server.name(), name);
    EXPECT_EQ(server.attributes(0).value().string_value(), target);
    EXPECT_EQ(server.attributes(1).key(), "odd" + kRep + "key");
    EXPECT_EQ(server.events(0).name(), "message" + kRep);
    // Each of the three bytes of the encoded surrogate is replaced on its own, giving three
    // replacement characters.
    EXPECT_EQ(server.events(0).attributes(0).value().string_value(), "SENT" + kRep + kRep + kRep);
    EXPECT_EQ(server.status().message(), "down " + kRep);
  };
  auto check_jaeger = [&](const TStruct& batch) {
    std::vector<std::string> texts;
    CollectTexts(TValue{batch}, texts);
    // Every string anywhere in the decoded Jaeger batch must be valid UTF-8, not just the fields
    // checked below.
    for (const auto& t : texts) EXPECT_TRUE(ValidUtf8(t)) << Quote(t);
    const auto& spans = batch.at(2).list();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].st().at(5).s(), name);
    EXPECT_EQ(Tags(spans[1].st().at(10)).at("http.target").s(), target);
  };
  {
    SCOPED_TRACE("zipkin");
    auto reqs = PostedTo("zipkin", "http://127.0.0.1:", "/api/v2/spans", MakeSpansWithBadBytes);
    ASSERT_EQ(reqs.size(), 1u);
    // The whole JSON body is checked before parsing, so invalid bytes cannot hide in any field.
    EXPECT_TRUE(ValidUtf8(reqs[0].body)) << Quote(reqs[0].body);
    rapidjson::Document doc;
    doc.Parse(reqs[0].body.c_str());
    ASSERT_TRUE(doc.IsArray() && doc.Size() == 2) << reqs[0].body;
    EXPECT_EQ(doc[1]["name"].GetString(), name);
    EXPECT_EQ(doc[1]["tags"]["http.target"].GetString(), target);
  }
  {
    SCOPED_TRACE("otlphttp");
    auto reqs = PostedTo("otlphttp", "127.0.0.1:", "", MakeSpansWithBadBytes);
    ASSERT_EQ(reqs.size(), 1u);
    otlp::ExportTraceServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(reqs[0].body));
    check_otlp(req);
  }
  {
    SCOPED_TRACE("otlpgrpc");
    auto exported = ExportedOverGrpc(MakeSpansWithBadBytes);
    ASSERT_EQ(exported.requests.size(), 1u);
    check_otlp(exported.requests[0]);
  }
  {
    SCOPED_TRACE("jaeger collector");
    auto reqs = PostedTo("jaeger", "http://127.0.0.1:", "/api/traces", MakeSpansWithBadBytes);
    ASSERT_EQ(reqs.size(), 1u);
    ThriftReader r(reqs[0].body, false);
    check_jaeger(r.Struct());
  }
  {
    SCOPED_TRACE("jaeger agent");
    std::string datagram = SentToAgent(MakeSpansWithBadBytes);
    ASSERT_FALSE(datagram.empty());
    check_jaeger(EmitBatchArgument(datagram));
  }
}

TEST_F(ExportTest, CollectorErrorsAreLoggedAndExportGoesOn) {
  logx::SetUpForTest();
  // The receiver answers 503 until told otherwise.
  HttpReceiver rx(503);
  Install("zipkin", "http://127.0.0.1:" + std::to_string(rx.port()) + "/api/v2/spans");
  MakeSpans();
  ForceFlush();
  std::string logged;
  for (const auto& line : logx::TakeCapturedForTest()) {
    logged += line;
  }
  // The failure must be logged with the collector's status code.
  EXPECT_NE(logged.find("[otel] error: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("503"), std::string::npos) << logged;
  // After a failed export the exporter must keep sending: the 503 request and the later one both
  // count, giving two.
  rx.set_status(200);
  MakeSpans();
  ForceFlush();
  EXPECT_EQ(rx.requests().size(), 2u);
}

TEST(ExporterKindTest, NamesDecodeToKindsAndNothingElseDoes) {
  struct Case {
    const char* name;
    std::optional<Batcher> kind;
  } cases[] = {
      {"jaeger", Batcher::kJaeger},     {"zipkin", Batcher::kZipkin}, {"otlpgrpc", Batcher::kOtlpGrpc},
      {"otlphttp", Batcher::kOtlpHttp}, {"file", Batcher::kFile},     {"Jaeger", std::nullopt},
      {"otlp", std::nullopt},           {"", std::nullopt},           {"file ", std::nullopt},
  };
  // Matching is exact: case, extra names and trailing spaces all fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBatcher(c.name), c.kind);
  }
}

TEST(ExporterKindTest, CreationFailuresNameTheirCause) {
  struct Case {
    const char* batcher;
    const char* endpoint;
    const char* error_prefix;
  } cases[] = {
      {"carrier-pigeon", "anywhere", "unknown exporter: carrier-pigeon"},
      {"jaeger", "udp://127.0.0.1", "jaeger agent endpoint needs host:port: udp://127.0.0.1"},
      {"jaeger", "udp://127.0.0.1:no-such-port", "jaeger agent endpoint 127.0.0.1:no-such-port: "},
      {"file", "/nonexistent-dir/spans.json", "file exporter endpoint error: open /nonexistent-dir/spans.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batcher + std::string(" ") + c.endpoint);
    TelemetryConf conf;
    conf.Batcher = c.batcher;
    conf.Endpoint = c.endpoint;
    auto exporter = NewExporter(conf);
    ASSERT_FALSE(exporter.ok());
    // Only the prefix is compared, as the OS error text after it varies; rfind at position 0 is a
    // starts-with test.
    EXPECT_EQ(ErrorText(exporter.error()).rfind(c.error_prefix, 0), 0u) << ErrorText(exporter.error());
  }
}

// A span carrying kParent's context plus one attribute of `bytes` 'p' characters, used to size
// datagrams.
SpanData SpanWithPayload(const std::string& name, size_t bytes) {
  SpanData s;
  s.name = name;
  s.context = *ParseTraceparent(kParent);
  s.attributes.push_back({"payload", std::string(bytes, 'p')});
  return s;
}

// The names of the spans of one agent datagram.
std::vector<std::string> SpanNames(std::string_view datagram) {
  std::vector<std::string> names;
  // The decoded batch must outlive the loop: a range over a member of a temporary dangles.
  const auto batch = EmitBatchArgument(datagram);
  for (const auto& span : batch.at(2).list()) {
    names.push_back(span.st().at(5).s());
  }
  return names;
}

TEST(JaegerAgentExporterTest, BatchTooLargeForOneDatagramIsHalvedUntilEachPartFits) {
  UdpReceiver rx;
  auto exporter = NewJaegerAgentExporter("udp://127.0.0.1:" + std::to_string(rx.port()), "action-api");
  ASSERT_TRUE(exporter.ok()) << ErrorText(exporter.error());
  // Four spans of a third of a datagram each: two datagrams of two.
  std::vector<SpanData> batch;
  for (const char* name : {"a", "b", "c", "d"}) {
    // One span fits a datagram, but four do not; halving once yields two parts of two spans that
    // each fit.
    batch.push_back(SpanWithPayload(name, kMaxJaegerDatagram / 3));
  }
  ASSERT_TRUE(exporter.value()->Export(batch).ok());
  // Each part arrives as its own datagram, in batch order.
  std::string first = rx.Receive(), second = rx.Receive();
  EXPECT_LE(first.size(), kMaxJaegerDatagram);
  EXPECT_LE(second.size(), kMaxJaegerDatagram);
  EXPECT_EQ(SpanNames(first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SpanNames(second), (std::vector<std::string>{"c", "d"}));

  // A span that cannot fit alone fails; the rest of its batch still goes.
  batch = {SpanWithPayload("huge", kMaxJaegerDatagram), SpanWithPayload("small", 10)};
  Error err = exporter.value()->Export(batch);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorText(err), "jaeger agent: span \"huge\" exceeds the datagram size");
  EXPECT_EQ(SpanNames(rx.Receive()), (std::vector<std::string>{"small"}));
}

}  // namespace
}  // namespace platform::trace
