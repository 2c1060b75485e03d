#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/exchange.h"
#include "platform/log/log.h"
#include "platform/trace/trace.h"

namespace platform::chain::testing {

// A tracer with no exporter, as a service without a trace endpoint has one.
inline void InstallTracer() {
  ASSERT_TRUE(trace::SetUp(TelemetryConf{}).ok());
}

inline http::ExchangePtr MakeExchange(std::string method, std::string uri,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto ex = std::make_shared<http::Exchange>();
  auto req = std::make_shared<http::Request>();
  req->method = std::move(method);
  req->uri = uri;
  req->path = uri.substr(0, uri.find('?'));
  if (auto q = uri.find('?'); q != std::string::npos) req->raw_query = uri.substr(q + 1);
  req->remote_addr = "10.1.2.3:40000";
  for (auto& [k, v] : headers) req->headers.Add(k, v);
  ex->req = req;
  auto [ctx, cancel] = Context::Background()->WithCancel();
  ex->ctx = ctx;
  ex->cancel = cancel;
  return ex;
}

// Runs `next` and waits for its completion (which may come from any thread).
inline std::exception_ptr RunAndWait(const http::Next& next, const http::ExchangePtr& ex) {
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = promise->get_future();
  next(ex, [promise](std::exception_ptr err) { promise->set_value(err); });
  return future.get();
}

// A dispatcher that runs each task on a thread of its own, joined at the end.
class ThreadDispatcher {
 public:
  ~ThreadDispatcher() { Join(); }
  std::function<bool(std::function<void()>)> Fn() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back(std::move(task));
      return true;
    };
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A latch a fake handler blocks on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct LogEntry {
  std::string level;
  std::string content;
  std::string duration;
};

// The log entries written while `action` runs, from the logger's capture.
inline std::vector<LogEntry> CaptureLogs(const std::function<void()>& action) {
  static const bool configured = [] {
    logx::SetUpForTest();
    return true;
  }();
  (void)configured;
  logx::Flush();
  logx::TakeCapturedForTest();
  action();
  logx::Flush();
  std::vector<LogEntry> entries;
  for (const std::string& line : logx::TakeCapturedForTest()) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    if (doc.HasParseError() || !doc.IsObject()) continue;
    LogEntry e;
    if (doc.HasMember("level") && doc["level"].IsString()) e.level = doc["level"].GetString();
    if (doc.HasMember("content") && doc["content"].IsString()) e.content = doc["content"].GetString();
    if (doc.HasMember("duration") && doc["duration"].IsString()) e.duration = doc["duration"].GetString();
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace platform::chain::testing
