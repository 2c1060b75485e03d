// Per-minute statistics reports posted to the operators' metrics URL.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/rapidjson_text.h"
#include "platform/diag/diag.h"
#include "platform/log/log.h"
#include "platform/stat/request_stats.h"
#include "platform/trace/http_post.h"

namespace platform::diag {
namespace {

constexpr size_t kMaxPending = 8;
constexpr auto kTimeout = std::chrono::seconds(5);

std::string ReportJson(const stat::Report& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("name");
  json::WriteText(w, r.name);
  w.Key("tm");
  w.Int64(r.tm);
  w.Key("pid");
  w.Int(r.pid);
  w.Key("qps");
  w.Double(r.qps);
  w.Key("drops");
  w.Int64(r.drops);
  w.Key("avg");
  w.Double(r.avg);
  w.Key("med");
  w.Double(r.med);
  w.Key("t90");
  w.Double(r.t90);
  w.Key("t99");
  w.Double(r.t99);
  w.Key("t99p9");
  w.Double(r.t99p9);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

void Send(const std::string& url, const stat::Report& r) {
  auto answer = trace::HttpPostRaw(url, ReportJson(r), "application/json; charset=utf-8", {}, kTimeout);
  if (!answer.ok()) {
    logx::Error(ErrorText(answer.error()));
    return;
  }
  if (answer.value().code != 200) {
    logx::Error("write report failed, code: " + std::to_string(answer.value().code) +
                ", reason: " + answer.value().reason);
    logx::Error("submit failed");
  }
}

// Reports are handed over by the statistics task and posted here, so a slow
// URL never delays the statistics; a backlog beyond a few reports is dropped.
class Sender {
 public:
  explicit Sender(std::string url) : url_(std::move(url)), thread_([this] { Run(); }) {}

  void Push(const stat::Report& r) {
    std::lock_guard lock(mu_);
    if (pending_.size() < kMaxPending) {
      pending_.push_back(r);
      cv_.notify_one();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !pending_.empty(); });
      stat::Report r = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      Send(url_, r);
      lock.lock();
    }
  }

  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<stat::Report> pending_;
  std::thread thread_;
};

}  // namespace

void StartReports(const std::string& url) {
  // One sender per process, alive until exit like the statistics task.
  auto* sender = new Sender(url);
  stat::SetReportSink([sender](const stat::Report& r) { sender->Push(r); });
}

}  // namespace platform::diag
