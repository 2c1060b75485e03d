// Stages that protect the service from more work than it can take: the
// per-route concurrency limit, the per-route breaker and the load shedder.
// Their rejections count as drops in the request statistics.
#include <string>

#include "platform/chain/request_info.h"
#include "platform/chain/stages.h"
#include "platform/core/text.h"
#include "platform/log/alert.h"
#include "platform/log/log.h"

namespace platform::chain {
namespace {

// Shared ending of every guard rejection. It counts a drop in the request stats when there are
// any, and in the drop metric. It answers 503 with no body and completes with no error, so the
// caller sees a finished request, not a fault.
void Reject(const http::ExchangePtr& ex, const std::shared_ptr<stat::RequestStats>& stats, const DropMeter& drops,
            std::string_view stage, const http::Done& done) {
  if (stats) stats->AddDrop();
  drops.Count(stage);
  ex->resp.WriteHeader(503);
  done(nullptr);
}

// Builds "[http] dropped, <uri> - <client> - <agent>". The uri and agent are clipped, and a
// missing User-Agent gives an empty agent.
std::string DroppedLine(const http::Request& req) {
  std::string line = "[http] dropped, ";
  AppendClipped(line, req.uri);
  line += " - " + ClientAddress(req) + " - ";
  AppendClipped(line, req.headers.Get("User-Agent").value_or(""));
  return line;
}

}  // namespace

// Adding zero creates the labelled series before any drop, so a rendered metric shows 0 rather
// than nothing.
void DropMeter::Start(std::string_view stage) const {
  if (drops_) drops_->Add(0, {path_, method_, stage});
}

void DropMeter::Count(std::string_view stage) const {
  if (drops_) drops_->Inc({path_, method_, stage});
}

void MaxConnsStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  // fetch_add returns the count before this request. With a limit of 2 and two requests in flight,
  // the third sees 2, undoes its increment and is rejected.
  if (in_flight_.fetch_add(1, std::memory_order_acq_rel) >= limit_) {
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    logx::Error(ex->ctx, WithRequestPrefix(*ex->req, "concurrent connections over " + std::to_string(limit_) +
                                                         ", rejected with code 503"));
    Reject(ex, stats_, drops_, Name(), done);
    return;
  }
  // The completion is kept in the exchange's states, so the lambda can hold a reference to it for
  // as long as the exchange lives.
  Kept& kept = Keep(ex, std::move(done));
  next(ex, InPlace([this, &kept](std::exception_ptr err) {
         // The slot is given back only when the inner chain completes, not when next returns.
         in_flight_.fetch_sub(1, std::memory_order_acq_rel);
         Resume(kept.done, err);
       }));
}

void BreakerStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  // A refused request is rejected without being marked on the breaker.
  if (!breaker_->Allow()) {
    logx::Error(ex->ctx, DroppedLine(*ex->req));
    if (logx::AlertsEnabled()) {
      std::string message = "breaker " + breaker_->Name() + " is open, requests dropped\nlast errors:";
      for (const std::string& e : breaker_->RecentErrors()) message += "\n" + e;
      logx::ReportAlert(message);
    }
    Reject(ex, stats_, drops_, Name(), done);
    return;
  }
  Kept& kept = Keep(ex, std::move(done));
  next(ex, InPlace([this, &kept](std::exception_ptr err) {
         int status = FinalStatus(*kept.ex, err);
         // Any status below 500, 4xx included, counts as success; 500 and above is recorded as a
         // failure together with its status text.
         if (status < 500) {
           breaker_->MarkSuccess();
         } else {
           breaker_->MarkFailure(std::to_string(status) + " " + std::string(StatusText(status)));
         }
         Resume(kept.done, err);
       }));
}

void SheddingStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  shedding::DropInfo info;
  // Allow fills info with the figures that the drop reason then reports.
  if (!shedder_->Allow(&info)) {
    std::string reason = shedding::FormatDrop(info);
    logx::Error(ex->ctx, reason);
    logx::ReportAlert(reason);
    logx::Error(ex->ctx, DroppedLine(*ex->req));
    Reject(ex, stats_, drops_, Name(), done);
    return;
  }
  // The start time is kept so that a passing completion can report its latency to the shedder.
  Kept& kept = Keep(ex, std::move(done), Clock::now());
  next(ex, InPlace([this, &kept](std::exception_ptr err) {
         // A 503 from further in (timeout, overloaded workers) says nothing about
         // how fast requests complete.
         if (FinalStatus(*kept.ex, err) == 503) {
           shedder_->Fail();
         } else {
           shedder_->Pass(Clock::now() - kept.start);
         }
         Resume(kept.done, err);
       }));
}

}  // namespace platform::chain
