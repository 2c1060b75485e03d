// Stages around the hand-over to the route's runner: dispatch, timeout and
// recovery.
#include <mutex>
#include <optional>

#include "platform/chain/request_info.h"
#include "platform/chain/stages.h"
#include "platform/core/text.h"
#include "platform/log/log.h"

namespace platform::chain {
namespace {

constexpr std::string_view kTimeoutBody = "Request Timeout";
constexpr int kClientClosedRequest = 499;

// The inner stages' buffered response becomes the client's; headers the
// outer stages set stay unless the inner ones set them too.
void TakeResponse(http::Exchange& outer, http::Exchange& inner) {
  http::Response& dst = outer.resp;
  http::Response& src = inner.resp;
  for (const auto& [name, value] : src.headers.All()) dst.headers.Del(name);
  for (auto& [name, value] : src.headers.Take()) dst.headers.Add(std::move(name), std::move(value));
  if (src.status != 0) dst.WriteHeader(src.status);
  // The inner stages are done with their response: a large body changes
  // hands instead of being copied.
  if (dst.body.empty()) {
    dst.body.swap(src.body);
  } else {
    dst.body.append(src.body);
  }
  outer.body_seen = inner.body_seen;
}

void AnswerTimeout(http::Exchange& outer, bool client_gone) {
  outer.resp.status = client_gone ? kClientClosedRequest : 503;
  outer.resp.body.assign(kTimeoutBody);
}

// One request under a deadline. Exactly one of three paths answers the
// client: the inner stages completing, the deadline, or the client going away.
class TimedCall {
 public:
  TimedCall(http::ExchangePtr outer, http::Done done, std::shared_ptr<Timer> timer)
      : outer_(std::move(outer)), done_(std::move(done)), timer_(std::move(timer)) {}

  http::ExchangePtr inner;
  std::function<void(Error)> cancel_inner;

  void Arm(const std::shared_ptr<TimedCall>& self, Clock::time_point deadline) {
    // Weak references: the dispatched task keeps the call alive, and the cancel
    // callback must not be the last owner (its release would run inside the
    // parent context's lock).
    std::weak_ptr<TimedCall> weak = self;
    Timer::Handle handle = timer_->Schedule(deadline, [weak] {
      if (auto call = weak.lock()) call->Expire(false);
    });
    CancelRegistration watch = outer_->ctx->OnCancel([weak](const Error& err) {
      if (auto call = weak.lock()) call->Expire(IsCanceled(err));
    });
    std::lock_guard<std::mutex> lock(mu_);
    timer_handle_ = handle;
    parent_watch_ = std::move(watch);
    if (answered_.load(std::memory_order_acquire)) ReleaseLocked();
  }

  bool Answered() const { return answered_.load(std::memory_order_acquire); }

  // The dispatcher refused the task.
  void Overloaded() {
    if (!Claim()) return;
    Release();
    cancel_inner(CanceledError());
    outer_->resp.WriteHeader(503);
    Finish(nullptr);
  }

  void Complete(std::exception_ptr err) {
    if (inner_done_.exchange(true, std::memory_order_acq_rel)) return;
    // After the deadline the client already has its answer: drop the output.
    if (!Claim()) return;
    Release();
    TakeResponse(*outer_, *inner);
    cancel_inner(CanceledError());
    Finish(err);
  }

 private:
  void Expire(bool client_gone) {
    if (!Claim()) return;
    Release();
    // Outgoing calls of the inner stages stop; their writes go nowhere.
    cancel_inner(client_gone ? CanceledError() : DeadlineExceededError());
    AnswerTimeout(*outer_, client_gone);
    Finish(nullptr);
  }

  bool Claim() { return !answered_.exchange(true, std::memory_order_acq_rel); }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked();
  }

  void ReleaseLocked() {
    if (timer_handle_) timer_->Cancel(*timer_handle_);
    parent_watch_.Reset();
    timer_handle_.reset();
  }

  void Finish(std::exception_ptr err) {
    http::Done done = std::move(done_);
    done(err);
  }

  const http::ExchangePtr outer_;
  http::Done done_;
  const std::shared_ptr<Timer> timer_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> inner_done_{false};
  std::mutex mu_;  // guards the two registrations below
  std::optional<Timer::Handle> timer_handle_;
  CancelRegistration parent_watch_;
};

}  // namespace

void DispatchStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  http::Done finish = OnceDone(std::move(done));
  auto task = [ex, next, finish] {
    try {
      next(ex, finish);
    } catch (...) {
      finish(std::current_exception());
    }
  };
  if (!dispatch_) {
    task();
    return;
  }
  if (!dispatch_(std::move(task))) {
    ex->resp.WriteHeader(503);
    finish(nullptr);
  }
}

void TimeoutStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  if (ex->req->headers.GetOr("Upgrade") == "websocket") {
    plain_.Handle(ex, next, std::move(done));
    return;
  }
  if (!dispatch_) {
    HandleInline(ex, next, std::move(done));
    return;
  }
  auto call = std::make_shared<TimedCall>(ex, std::move(done), timer_);
  auto [ctx, cancel] = ex->ctx->WithDeadline(Clock::now() + timeout_);
  auto inner = std::make_shared<http::Exchange>();
  inner->req = ex->req;
  inner->ctx = ctx;
  inner->cancel = cancel;
  inner->start = ex->start;
  call->inner = inner;
  call->cancel_inner = std::move(cancel);
  call->Arm(call, *ctx->Deadline());
  if (call->Answered()) return;  // the client was gone already

  auto task = [call, next] {
    try {
      next(call->inner, [call](std::exception_ptr err) { call->Complete(err); });
    } catch (...) {
      call->Complete(std::current_exception());
    }
  };
  if (!dispatch_(std::move(task))) call->Overloaded();
}

// Without a dispatcher the inner stages run on the connection's thread and
// answer before it can write anything for the request, so neither the
// deadline nor the client is watched while they run: both are checked when
// they complete, and the answer is the one the watch would have given.
void TimeoutStage::HandleInline(const http::ExchangePtr& ex, const http::Next& next, http::Done done) const {
  struct Call {
    http::Exchange* outer;
    http::Done done;
    http::ExchangePtr inner;
  };
  if (Error err = ex->ctx->Err(); !err.ok()) {
    AnswerTimeout(*ex, IsCanceled(err));
    done(nullptr);
    return;
  }
  Call& call = ex->states.Make<Call>(ex.get(), std::move(done), std::make_shared<http::Exchange>());
  http::Exchange& inner = *call.inner;
  inner.req = ex->req;
  inner.ctx = ex->ctx->WithDeadlineOnly(Clock::now() + timeout_);
  inner.start = ex->start;
  http::Done finish = InPlace([&call](std::exception_ptr err) {
    if (!call.done) return;  // a second completion
    if (Error late = call.inner->ctx->Err(); !late.ok()) {
      AnswerTimeout(*call.outer, IsCanceled(late));
      err = nullptr;
    } else {
      TakeResponse(*call.outer, *call.inner);
    }
    Resume(call.done, err);
  });
  try {
    next(call.inner, finish);
  } catch (...) {
    finish(std::current_exception());
  }
}

void RecoveryStage::Handle(const http::ExchangePtr& ex, const http::Next& next, http::Done done) {
  struct Guarded {
    http::Exchange* ex;
    http::Done done;
    std::atomic<bool> called{false};
  };
  auto& kept = ex->states.Make<Guarded>(ex.get(), std::move(done));
  // Passes on only its first call.
  http::Done finish = InPlace([&kept](std::exception_ptr err) {
    if (kept.called.exchange(true, std::memory_order_acq_rel)) return;
    if (err) {
      http::Exchange& ex = *kept.ex;
      std::string text = ExceptionText(err) + "\n" + Stack::Capture().Format();
      logx::Error(ex.ctx, WithRequestPrefix(*ex.req, text));
      if (!ex.resp.HeaderWritten()) ex.resp.WriteHeader(500);
    }
    Resume(kept.done, nullptr);
  });
  try {
    next(ex, finish);
  } catch (...) {
    finish(std::current_exception());
  }
}

}  // namespace platform::chain
