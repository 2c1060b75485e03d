// Stages that watch requests without changing them: trace, access log,
// request metrics and statistics.
#include <string>
#include <utility>

#include "platform/chain/request_info.h"
#include "platform/chain/stages.h"
#include "platform/core/text.h"
#include "platform/log/encode.h"
#include "platform/log/log.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"

namespace platform::chain {
namespace {

// Requests taking longer than this also get a slow-call log entry.
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);

double MillisOf(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string FormatMillis(double ms) {
  std::string out;
  logx::AppendMillis(out, ms);
  return out;
}

}  // namespace

// Continues any trace carried by the request headers and starts a server span named after the
// route, or after the request path when no route name is set. It swaps the span's context into the
// exchange for every later stage and the handler. It sets the trace headers on the response before
// the request goes further in.
void TraceStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  const http::Request& req = *ex->req;
  ContextPtr parent = trace::Extract(ex->ctx, [&req](std::string_view name) -> std::optional<std::string> {
    auto value = req.headers.Get(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  });
  auto [ctx, span] =
      trace::StartSpan(parent, span_name_.empty() ? std::string_view(req.path) : span_name_, trace::SpanKind::kServer);
  span->SetAttribute("http.method", req.method);
  span->SetAttribute("http.target", Clip(req.uri));
  if (!span_name_.empty()) span->SetAttribute("http.route", span_name_);
  ex->ctx = ctx;
  trace::Inject(ctx, [&ex](std::string_view name, std::string_view value) {
    ex->resp.headers.Set(std::string(name), std::string(value));
  });
  struct Traced {
    http::Exchange* ex;
    std::shared_ptr<trace::Span> span;
    http::Done done;
  };
  // Keeping this in the exchange's states makes the reference captured by finish valid until the
  // exchange is gone.
  auto& kept = ex->states.Make<Traced>(ex.get(), std::move(span), std::move(done));
  http::Done finish = InPlace([&kept](std::exception_ptr err) {
    int status = FinalStatus(*kept.ex, err);
    kept.span->SetAttribute("http.status_code", status);
    // Only 5xx statuses mark the span as an error; 4xx responses end it normally.
    if (status >= 500) kept.span->SetError(StatusText(status));
    kept.span->End();
    Resume(kept.done, err);
  });
  next(ex, std::move(finish));
}

// Writes exactly one access log entry, at completion, with the final status that includes a fault
// from further in.
void AccessLogStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  Kept& kept = Keep(ex, std::move(done));
  http::Done finish = InPlace([this, &kept](std::exception_ptr err) {
    Write(*kept.ex, FinalStatus(*kept.ex, err));
    Resume(kept.done, err);
  });
  next(ex, std::move(finish));
}

void AccessLogStage::Write(const http::Exchange& ex, int status) const {
  // Nothing is built when neither the level for this status nor slow logging is enabled.
  if (!logx::Enabled(status < 500 ? logx::Kind::kInfo : logx::Kind::kError) && !logx::Enabled(logx::Kind::kSlow)) {
    return;
  }
  const http::Request& req = *ex.req;
  // Elapsed time runs from the exchange's own start, not from when this stage ran.
  Clock::duration elapsed = Clock::now() - ex.start;
  logx::Extras extras{.duration_ms = MillisOf(elapsed), .fields = {}};
  bool slow = elapsed > kSlowThreshold;
  std::string code = std::to_string(status);
  // Verbose mode logs a request dump and the head of the response body instead of the one-line
  // format.
  if (verbose_) {
    std::string took = FormatMillis(*extras.duration_ms);
    std::string dump = DumpRequest(ex);
    std::string text =
        "[HTTP] " + req.method + " - " + code + " - " + req.remote_addr + " - " + took + "\n=> " + dump + "\n";
    if (!ex.resp.body.empty()) {
      text += "<= ";
      // Only the clipped head is copied out of the body.
      AppendClipped(text, ex.resp.body.Prefix(kQuoteBytes + 1));
    }
    if (status < 500) {
      logx::InfoWith(ex.ctx, text, extras);
    } else {
      logx::ErrorWith(ex.ctx, text, extras);
    }
    if (slow) {
      logx::SlowWith(ex.ctx,
                     "[HTTP] " + req.method + " - " + code + " - " + req.remote_addr + " - slowcall(" + took +
                         ")\n=> " + dump + "\n",
                     extras);
    }
    return;
  }
  std::string client = ClientAddress(req);
  std::string_view agent = req.headers.Get("User-Agent").value_or("");
  // Reused: the logger copies the entry before this returns.
  thread_local std::string line;
  line.clear();
  line.append("[HTTP] ").append(code).append(" - ").append(req.method).append(" ");
  AppendClipped(line, req.uri);
  line.append(" - ").append(client).append(" - ");
  AppendClipped(line, agent);
  if (status < 500) {
    logx::InfoWith(ex.ctx, line, extras);
  } else {
    // Error entries carry the request dump on a line of their own.
    logx::ErrorWith(ex.ctx, line + "\n" + DumpRequest(ex), extras);
  }
  if (slow) logx::SlowWith(ex.ctx, line + " - slowcall(" + FormatMillis(*extras.duration_ms) + ")", extras);
}

void RequestMetricsStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  // With metrics off, the caller's completion is passed straight on and no state is kept for the
  // exchange.
  if (!metrics::Enabled()) {
    next(ex, std::move(done));
    return;
  }
  Kept& kept = Keep(ex, std::move(done), Clock::now());
  http::Done finish = InPlace([this, &kept](std::exception_ptr err) {
    const std::string& method = kept.ex->req->method;
    duration_->Observe(MillisOf(Clock::now() - kept.start), {path_, method});
    // The status label is taken from the final status, so a fault from further in is counted under
    // the status it ends with.
    codes_->Inc({path_, std::to_string(FinalStatus(*kept.ex, err)), method});
    Resume(kept.done, err);
  });
  next(ex, std::move(finish));
}

// Every completion, whatever its status, adds its duration to the request stats.
void StatisticsStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  Kept& kept = Keep(ex, std::move(done), Clock::now());
  http::Done finish = InPlace([this, &kept](std::exception_ptr err) {
    stats_->Add(Clock::now() - kept.start);
    Resume(kept.done, err);
  });
  next(ex, std::move(finish));
}

// The shared flag lets only the first call through, even when calls come from different threads;
// each later call is dropped.
http::Done OnceDone(http::Done done) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [called, done = std::move(done)](std::exception_ptr err) {
    if (!called->exchange(true, std::memory_order_acq_rel)) done(err);
  };
}

// The returned reference lives in the exchange's states and stays valid while the exchange lives,
// which is why stages capture it by reference.
Kept& Keep(const http::ExchangePtr& ex, http::Done done, Clock::time_point start) {
  return ex->states.Make<Kept>(ex.get(), std::move(done), start);
}

void Resume(http::Done& kept, std::exception_ptr err) {
  // The kept completion is cleared before it is called, so a second completion through the same
  // kept entry does nothing.
  http::Done done = std::exchange(kept, nullptr);
  if (done) done(err);
}

}  // namespace platform::chain
