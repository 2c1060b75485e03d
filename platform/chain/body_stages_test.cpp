/*
 * Tests the body-size and gunzip stages, each run in front of a probe handler that records whether
 * it was reached and what body it saw. zlib builds the gzip test data in memory. The cases cover
 * declared lengths around a 1 MiB limit and the log line on rejection. They also cover gzip listed
 * among other encodings, multi-member streams, malformed input, and a decompression bomb cut off
 * at the cap.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/chain/chain_test_util.h"
#include "platform/chain/gunzip.h"
#include "platform/chain/stages.h"

namespace platform::chain {
namespace {

using testing::CaptureLogs;
using testing::MakeExchange;
using testing::RunAndWait;

std::string GzipOf(std::string_view data) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a zlib one; memLevel 9 is zlib's
  // largest.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst-case output for this input, and with the extra slack a single
  // Z_FINISH call completes the stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the real compressed size, and the unused rest of the buffer is cut away.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs one stage in front of a handler that records the body it saw.
struct Probe {
  bool reached = false;
  std::string body;
  http::Next Next() {
    // Records that it ran and the body as it arrived after the stage in front, inflated or not.
    return [this](const http::ExchangePtr& ex, http::Done done) {
      reached = true;
      body = ex->req->body;
      ex->resp.Write("ok");
      done(nullptr);
    };
  }
};

http::Next Around(http::Stage& stage, const http::Next& inner) {
  // The stage is captured by reference, so it must outlive the returned Next; each test keeps it
  // on the stack until RunAndWait returns.
  return [&stage, inner](const http::ExchangePtr& ex, http::Done done) { stage.Handle(ex, inner, std::move(done)); };
}

TEST(BodyLimitStageTest, RejectsDeclaredLengthsOverTheLimit) {
  struct Case {
    std::optional<uint64_t> declared;
    bool rejected;
  };
  // 1048576 is exactly the limit and passes, one byte more is refused, and a request with no
  // declared length always passes.
  for (const Case& c : {Case{std::nullopt, false}, Case{1048576, false}, Case{1048577, true}, Case{2000000, true}}) {
    SCOPED_TRACE(c.declared ? std::to_string(*c.declared) : "none");
    BodyLimitStage stage(1048576);
    Probe probe;
    auto ex = MakeExchange("POST", "/add-actions?x=1", {{"X-Forwarded-For", "192.0.2.7"}});
    ex->req->content_length = c.declared;
    std::vector<testing::LogEntry> logs = CaptureLogs([&] { RunAndWait(Around(stage, probe.Next()), ex); });
    EXPECT_EQ(probe.reached, !c.rejected);
    if (c.rejected) {
      EXPECT_EQ(ex->resp.status, 413);
      EXPECT_EQ(ex->resp.body, "");
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].level, "error");
      // The log prefix holds the path with its query and the X-Forwarded-For address.
      EXPECT_EQ(logs[0].content, "(/add-actions?x=1 - 192.0.2.7) request entity too large, limit is 1048576, but got " +
                                     std::to_string(*c.declared) + ", rejected with code 413");
    } else {
      EXPECT_EQ(ex->resp.status, 200);
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST(GunzipStageTest, InflatesGzipBodiesAndRefusesOthers) {
  const std::string json = R"({"subjectId":"7","data":"payload"})";
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    int status;  // 0: reaches the handler
    std::string seen;
  };
  const std::string gz = GzipOf(json);
  // Two concatenated gzip members inflate into one body. A body without a gzip header, an empty
  // body, a cut stream and trailing bytes are all refused with 400.
  const Case cases[] = {
      {"gzip body", "gzip", gz, 0, json},
      {"listed among others", "deflate, gzip", gz, 0, json},
      {"two members", "gzip", GzipOf("ab") + GzipOf("cd"), 0, "abcd"},
      {"no gzip header", "gzip", json, 400, ""},
      {"empty body", "gzip", "", 400, ""},
      {"truncated", "gzip", gz.substr(0, gz.size() - 10), 400, ""},
      {"trailing garbage", "gzip", gz + "xyz", 400, ""},
      {"not encoded", "", json, 0, json},
      {"other encoding untouched", "br", "\x01\x02", 0, "\x01\x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GunzipStage stage;
    Probe probe;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.encoding.empty()) headers.emplace_back("Content-Encoding", c.encoding);
    auto ex = MakeExchange("POST", "/add-actions", headers);
    ex->req->body = c.body;
    ex->req->content_length = c.body.size();
    RunAndWait(Around(stage, probe.Next()), ex);
    if (c.status == 0) {
      EXPECT_TRUE(probe.reached);
      EXPECT_EQ(probe.body, c.seen);
      // The limit and the JSON reader keep seeing the declared, compressed length.
      EXPECT_EQ(ex->req->content_length, c.body.size());
    } else {
      EXPECT_FALSE(probe.reached);
      EXPECT_EQ(ex->resp.status, c.status);
      EXPECT_EQ(ex->resp.body, "");
    }
  }
}

TEST(GunzipStageTest, BombStopsOneByteOverTheReaderLimit) {
  // 64 MiB of zeros compress to about 64 KiB.
  std::string zeros(64u << 20, '\0');
  // The 64 MiB source is released right after compressing, so only the small bomb stays in memory.
  std::string bomb = GzipOf(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  // The bomb fits under a 1 MiB body limit, so only the inflate cap stops it.
  ASSERT_LT(bomb.size(), 1u << 20);

  GunzipStage stage;
  Probe probe;
  auto ex = MakeExchange("POST", "/add-actions", {{"Content-Encoding", "gzip"}});
  ex->req->body = bomb;
  RunAndWait(Around(stage, probe.Next()), ex);
  ASSERT_TRUE(probe.reached);
  // Inflation stops at the cap and passes that many bytes on, rather than refusing the request.
  EXPECT_EQ(probe.body.size(), GunzipStage::kMaxInflated);
  EXPECT_EQ(probe.body.find_first_not_of('\0'), std::string::npos);
  // The inflated text never takes more room than the cap.
  EXPECT_LE(ex->req->body.capacity(), GunzipStage::kMaxInflated);

  // Exactly at the bound is not cut.
  auto exact = Gunzip(GzipOf(std::string(1000, 'a')), 1000);
  // A stream that inflates to exactly the bound comes back whole, so the cap is inclusive.
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, std::string(1000, 'a'));
}

}  // namespace
}  // namespace platform::chain
