/*
 * Measures two paths of the action API with Google Benchmark: decoding a JSON POST body into an
 * AddActionRequest through httpx::Parse, and encoding a 100-row GetActionsResponse into the result
 * envelope through result::HttpResult. Each benchmark builds its input once, outside the timed
 * loop, so only the parse or encode is timed, and reports throughput in bytes.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cmd/action/api/internal/types/types.h"
#include "common/result/httpresult.h"
#include "platform/httpx/decoder.h"

namespace {

// Sets every field of the add request, with a percent-escaped URL and an escaped JSON string in
// data, so decoding has to unescape text as well as match fields.
const char* kBody =
    R"({"id":"4f1c2e8a-9b7d-4c3e-8f6a-2d1b0c9e7a5f","subjectId":"user-1024","subjectName":"alice",)"
    R"("subjectDescription":"platform administrator","subjectType":"user","subjectAction":"login",)"
    R"("objectId":"app-7","objectName":"console","objectDescription":"operator console","ip":"10.20.30.40",)"
    R"("requestUrl":"/api/v1/session?redirect=%2Fhome","executeDate":"2024-05-06 07:08:09",)"
    R"("data":"{\"agent\":\"Mozilla/5.0\",\"ok\":true}"})";

void BM_DecodeAddActionRequest(benchmark::State& state) {
  platform::http::Exchange ex;
  ex.req = std::make_shared<platform::http::Request>();
  ex.req->method = "POST";
  ex.req->body = kBody;
  // The handler tests show that a body with no declared length, or with a content type other than
  // application/json, goes unread; both are set so each iteration times a full decode rather than
  // an early refusal.
  ex.req->content_length = ex.req->body.size();
  ex.req->headers.Set("Content-Type", "application/json; charset=utf-8");
  for (auto _ : state) {
    // A fresh request per iteration keeps earlier decodes from leaving fields behind.
    types::AddActionRequest req;
    platform::Error err = platform::httpx::Parse(ex, req);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ex.req->body.size()));
}
BENCHMARK(BM_DecodeAddActionRequest);

void BM_EncodeGetActionsEnvelope(benchmark::State& state) {
  auto resp = std::make_shared<types::GetActionsResponse>();
  // Data is optional; emplace engages it so the rows below have a vector to go into.
  resp->Data.emplace();
  for (int i = 0; i < 100; ++i) {
    types::Action a;
    a.Id = "id-" + std::to_string(i);
    a.SubjectId = "user-1024";
    // The "<", "&" and non-ASCII text make the encoder take its escaping paths.
    a.SubjectName = "alice <admin>";
    a.SubjectDescription = "platform administrator";
    a.SubjectType = "user";
    a.SubjectAction = "login";
    a.ObjectId = "app-7";
    a.ObjectName = "控制台";
    a.ObjectDescription = "operator console & tools";
    a.Ip = "10.20.30.40";
    a.RequestUrl = "/api/v1/session?redirect=%2Fhome";
    a.ExecuteDate = "2024-05-06 07:08:09";
    resp->Data->push_back(a);
  }
  resp->Total = 100;
  platform::http::Exchange ex;
  ex.ctx = platform::Context::Background();
  // Every iteration encodes the same response, so the last body size is the size per iteration.
  size_t bytes = 0;
  for (auto _ : state) {
    platform::http::Response w;
    result::HttpResult(ex, w, resp, platform::OkError());
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeGetActionsEnvelope);

}  // namespace

BENCHMARK_MAIN();
