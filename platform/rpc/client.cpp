/*
 * Runs each unary RPC through a chain of stages. Invoke may open a client span (Traced), Logged
 * times the call for metrics and the call log, Guarded consults a breaker keyed by the call name,
 * and Send builds the gRPC client context, checks the request, picks a channel and waits for the
 * end. Client::New dials once per configuration, and installs the gRPC log hook and the Abseil
 * deadlock setting only once per process. NameOf caches call names in a bounded, mutex-guarded map
 * shared by all callers, while the other stages keep per-call state on the stack only. Free
 * helpers turn gRPC statuses and context errors into StatusError values and render messages for
 * the log.
 */
#include "platform/rpc/client.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>

#include "platform/breaker/breaker.h"
#include "platform/core/text.h"
#include "platform/fiber/fiber.h"
#include "platform/log/alert.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"
#include "platform/transport/status.h"
#include "platform/transport/target.h"

namespace platform::rpc {
namespace {

// Used by New only when NonBlock is off: the whole wait for a ready channel is bounded by it.
constexpr auto kDialTimeout = std::chrono::seconds(3);
// A successful call slower than this is logged as a slowcall with its request and response, when
// the Duration middleware is on.
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);
// Floor for a configured keepalive: 2s becomes 10s, while 30s stays 30s.
constexpr auto kMinKeepalive = std::chrono::seconds(10);
constexpr int kKeepaliveTimeoutMs = 20000;
// Receiving is capped at 4 MiB per message; sending is left unlimited in New.
constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The library's own messages: errors reach the service log, the rest is noise.
void RouteGrpcLog(gpr_log_func_args* args) {
  // Every other severity is dropped.
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    logx::Error(args->message);
  }
}

struct ClientMetrics {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> codes;
};

const ClientMetrics& Metrics() {
  // Function-local static: built on the first call that reaches it, then shared by every client
  // and thread.
  static const ClientMetrics m{
      metrics::NewHistogramVec({.Namespace = "rpc_client",
                                .Subsystem = "requests",
                                .Name = "duration_ms",
                                .Help = "rpc client requests duration(ms).",
                                .Labels = {"method"},
                                .Buckets = {5, 10, 25, 50, 100, 250, 500, 1000}}),
      metrics::NewCounterVec({.Namespace = "rpc_client",
                              .Subsystem = "requests",
                              .Name = "code_total",
                              .Help = "rpc client requests code count.",
                              .Labels = {"method", "code"},
                              .Buckets = {}}),
  };
  return m;
}

// Codes that count against the breaker in Guarded; any other code, OK included, marks a success.
bool BreakerFailure(int code) {
  return code == kDeadlineExceeded || code == kUnimplemented || code == kInternal || code == kUnavailable ||
         code == kDataLoss;
}

std::string DialError(const std::string& target, const std::string& reason, bool timed_out) {
  return "rpc dial: " + target + ", error: " + reason + ", make sure rpc service " +
         Quote(DialServiceName(target, timed_out)) + " is already started";
}

// Converts through the remaining time rather than the absolute point, so Clock and gRPC's
// monotonic clock need no common epoch. For example, a deadline 250 ms ahead becomes gRPC's
// monotonic now plus 250 ms, and a passed deadline yields a point already behind.
gpr_timespec ToGrpcDeadline(Clock::time_point deadline) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns, GPR_TIMESPAN));
}

// An expired context maps to DeadlineExceeded; any other context error is reported as Canceled.
Error ContextStatus(const Error& ctx_err) {
  if (IsDeadlineExceeded(ctx_err)) {
    return NewStatusError(kDeadlineExceeded, ErrorText(ctx_err));
  }
  return NewStatusError(kCanceled, ErrorText(ctx_err));
}

// Splits a plain "host:port" target for the span's peer attributes.
void PeerOf(const std::string& target, std::string* ip, std::string* port) {
  if (target.find('/') != std::string::npos) {
    return;
  }
  // The last colon, so colons inside a bracketed IPv6 host come before the port.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) {
    return;
  }
  std::string p = target.substr(colon + 1);
  if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return;
  }
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return;
  }
  *ip = host;
  *port = p;
}

// Starts the call and waits for its end: a fiber suspends (the callback
// resumes it on its loop), a plain thread blocks.
grpc::Status Await(const Invoker& invoker, grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& channel) {
  if (fiber::InFiber()) {
    // Lives on the fiber's stack, which stays in place while the fiber is suspended until resume()
    // runs.
    grpc::Status status;
    fiber::Suspend([&](const fiber::Resume& resume) {
      invoker(cc, channel, [&status, resume](grpc::Status s) {
        status = std::move(s);
        resume();
      });
    });
    return status;
  }
  // The callback owns the promise: it may still be inside set_value when the
  // waiting thread has already returned.
  auto ended = std::make_shared<std::promise<grpc::Status>>();
  auto outcome = ended->get_future();
  invoker(cc, channel, [ended](grpc::Status s) { ended->set_value(std::move(s)); });
  // Blocks this thread until the callback has set the value.
  return outcome.get();
}

// Ties the caller's context to one gRPC call for the hook's lifetime: a cancellation calls
// TryCancel on the ClientContext. The callback holds only a weak pointer to State, so once the
// hook is gone it finds nothing to lock.
class CancelHook {
 public:
  CancelHook(const ContextPtr& ctx, grpc::ClientContext* cc) : state_(std::make_shared<State>()) {
    state_->cc = cc;
    std::weak_ptr<State> weak = state_;
    registration_ = ctx->OnCancel([weak](const Error&) {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->cc) {
          s->cc->TryCancel();
        }
      }
    });
  }
  // The callback may already be running on the cancelling thread; clearing
  // the pointer under the lock keeps it off a finished call.
  ~CancelHook() {
    registration_.Reset();
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cc = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

}  // namespace

// OK becomes the empty error; anything else keeps the numeric code, the message and the details
// decoded from the binary trailer.
Error FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) {
    return OkError();
  }
  return NewStatusError(static_cast<int>(status.error_code()), status.error_message(),
                        DecodeStatusDetails(status.error_details()));
}

// Checks string fields one by one and descends only into sub-messages that are present, so an
// unset message branch is never walked.
bool ValidUtf8Strings(const Message& msg) {
  // The descriptor's fields rather than ListFields: no list to allocate, and
  // an unset proto3 text reads as "" (valid) anyway.
  const auto* refl = msg.GetReflection();
  const auto* desc = msg.GetDescriptor();
  // Buffer that GetStringReference may fill when a field's text is not held as a std::string; it
  // is reused across fields.
  std::string scratch;
  for (int k = 0; k < desc->field_count(); ++k) {
    const FieldDescriptor* f = desc->field(k);
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (!ValidUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) {
            return false;
          }
        }
      } else if ((!f->has_presence() || refl->HasField(msg, f)) &&
                 !ValidUtf8(refl->GetStringReference(msg, f, &scratch))) {
        return false;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (!ValidUtf8Strings(refl->GetRepeatedMessage(msg, f, i))) {
            return false;
          }
        }
      } else if (refl->HasField(msg, f) && !ValidUtf8Strings(refl->GetMessage(msg, f))) {
        return false;
      }
    }
  }
  return true;
}

// Strings are printed UTF-8 aware, in a single line, and cut at kQuoteBytes.
std::string OneLine(const Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  // Texts come from clients and may run to megabytes; the log shows the start
  // of each.
  printer.SetTruncateStringFieldLongerThan(kQuoteBytes);
  std::string out;
  printer.PrintToString(msg, &out);
  // Drops trailing spaces so the text ends at its last field.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

Client::Client(RpcClientConf conf, std::string target, std::shared_ptr<Conn> conn)
    : conf_(std::move(conf)), target_(std::move(target)), conn_(std::move(conn)) {
  // Fills the peer fields only for a plain host:port target; otherwise they stay empty and Traced
  // adds no peer attributes.
  PeerOf(target_, &peer_ip_, &peer_port_);
}

Result<std::shared_ptr<Client>> Client::New(const RpcClientConf& conf) {
  // Process-wide settings, applied by whichever New runs first.
  static std::once_flag log_once;
  std::call_once(log_once, [] {
    gpr_set_log_function(RouteGrpcLog);
    // The RPC library's mutexes come from Abseil, which in this build tracks
    // the order of every lock taken to report possible deadlocks: a cost on
    // each call that nothing here reads.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });

  auto target = BuildTarget(conf);
  // An invalid configuration is returned as BuildTarget reported it.
  if (!target.ok()) {
    return target.error();
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // -1 lifts the send size limit.
  args.SetMaxSendMessageSize(-1);
  // gRPC's own retries are off, so each Invoke is a single attempt, and the breaker and the call
  // log see every failure.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Keepalive only for a positive setting. For example, 15s gives 15000 ms, capped at the int
  // range; pings use a 20s timeout and are sent only while calls are active.
  if (conf.KeepaliveTime > std::chrono::nanoseconds::zero()) {
    auto every = std::max<std::chrono::nanoseconds>(conf.KeepaliveTime, kMinKeepalive);
    auto every_ms = std::chrono::duration_cast<std::chrono::milliseconds>(every).count();
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(std::min<int64_t>(every_ms, std::numeric_limits<int>::max())));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  }

  auto conn = Resolve(target.value(), args);
  if (!conn.ok()) {
    // Resolver failures are reported as not timed out.
    return NewError(DialError(target.value(), ErrorText(conn.error()), false));
  }
  // With NonBlock the deadline is now, so WaitForReady makes one pass and its result is ignored;
  // the client is returned even for an unready target. Otherwise, failing within 3s is a dial
  // error marked as timed out.
  auto deadline = conf.NonBlock ? Clock::now() : Clock::now() + kDialTimeout;
  if (!conn.value()->WaitForReady(deadline) && !conf.NonBlock) {
    return NewError(DialError(target.value(), ErrorText(DeadlineExceededError()), true));
  }
  return std::make_shared<Client>(conf, target.value(), conn.value());
}

// With tracing on, Traced wraps Logged under a span context. `spare` lives in this frame, so the
// reference NameOf may return into it stays valid through the call.
Error Client::Invoke(const ContextPtr& ctx, std::string_view method, const Message& req, Message* resp,
                     const Invoker& invoker) const {
  if (conf_.Middlewares.Trace) {
    return Traced(ctx, method, req, resp, invoker);
  }
  std::string spare;
  return Logged(ctx, method, NameOf(method, &spare), req, resp, invoker);
}

// The returned reference points into a std::map node, which neither insertion moves nor anything
// here erases, so it outlives the lock. It points into `spare` once 64 names are cached, and that
// name is rebuilt on every call.
const std::string& Client::NameOf(std::string_view method, std::string* spare) const {
  // A client calls the few methods of its service; the bound only guards
  // against callers that make names up.
  constexpr size_t kMaxNames = 64;
  std::lock_guard<std::mutex> lock(names_mu_);
  auto it = names_.find(method);
  if (it != names_.end()) return it->second;
  if (names_.size() >= kMaxNames) return *spare = CallName(target_, method);
  return names_.emplace(std::string(method), CallName(target_, method)).first->second;
}

Error Client::Traced(const ContextPtr& ctx, std::string_view method, const Message& req, Message* resp,
                     const Invoker& invoker) const {
  std::string_view name = method;
  // "/pkg.Svc/M" gives the span name "pkg.Svc/M", the service "pkg.Svc" and the method "M". A name
  // without a slash fills both attributes whole.
  if (!name.empty() && name.front() == '/') {
    name.remove_prefix(1);
  }
  auto [span_ctx, span] = trace::StartSpan(ctx, name, trace::SpanKind::kClient);
  // Ends the span on every return path, exceptions included.
  struct Ender {
    trace::Span* span;
    ~Ender() { span->End(); }
  } ender{span.get()};

  size_t slash = name.rfind('/');
  span->SetAttribute("rpc.system", "grpc");
  span->SetAttribute("rpc.service", slash == std::string_view::npos ? name : name.substr(0, slash));
  span->SetAttribute("rpc.method", slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (!peer_ip_.empty()) {
    span->SetAttribute("net.peer.ip", peer_ip_);
    span->SetAttribute("net.peer.port", peer_port_);
  }
  // Measuring the messages walks every field: only for spans that are kept.
  const bool recording = span->Recording();
  if (recording) {
    span->AddEvent("message", {{"message.type", "SENT"}},
                   {{"message.id", 1}, {"message.uncompressed_size", static_cast<int64_t>(req.ByteSizeLong())}});
  }

  std::string spare;
  Error err = Logged(span_ctx, method, NameOf(method, &spare), req, resp, invoker);

  // The response size is read on failure too, whatever resp then holds.
  if (recording) {
    span->AddEvent("message", {{"message.type", "RECEIVED"}},
                   {{"message.id", 1}, {"message.uncompressed_size", static_cast<int64_t>(resp->ByteSizeLong())}});
  }
  // Only a StatusError supplies a status code attribute; other errors set just the span's error
  // text.
  if (!err.ok()) {
    auto st = AsStatus(err);
    span->SetError(st ? st->message() : ErrorText(err));
    if (st) {
      span->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(st->code()));
    }
  } else {
    span->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(kOk));
    span->SetOk();
  }
  return err;
}

Error Client::Logged(const ContextPtr& ctx, std::string_view method, const std::string& call_name, const Message& req,
                     Message* resp, const Invoker& invoker) const {
  // The timing covers Guarded entirely, breaker rejections included.
  auto start = Clock::now();
  Error err = Guarded(ctx, call_name, req, resp, invoker);
  auto elapsed = Clock::now() - start;

  if (conf_.Middlewares.Prometheus && metrics::Enabled()) {
    const auto& m = Metrics();
    // Metrics are labelled with the raw method path and the numeric code.
    std::string code = std::to_string(CodeOf(err));
    m.duration->Observe(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                        {method});
    m.codes->Inc({method, code});
  }
  if (conf_.Middlewares.Duration) {
    logx::Extras extras{.duration_ms = std::chrono::duration<double, std::milli>(elapsed).count(), .fields = {}};
    // Failures are always logged with the request. Successes are logged only past 500 ms, with
    // both messages.
    if (!err.ok()) {
      logx::ErrorWith(ctx, "fail - " + call_name + " - " + OneLine(req) + " - " + ErrorText(err), extras);
    } else if (elapsed > kSlowThreshold) {
      logx::SlowWith(ctx, "[RPC] ok - slowcall - " + call_name + " - " + OneLine(req) + " - " + OneLine(*resp), extras);
    }
  }
  return err;
}

// Without the Breaker middleware the call goes straight to Send.
Error Client::Guarded(const ContextPtr& ctx, const std::string& call_name, const Message& req, Message* resp,
                      const Invoker& invoker) const {
  if (!conf_.Middlewares.Breaker) {
    return Send(ctx, req, invoker);
  }
  // One breaker per call name in the default registry, shared with any other client using that
  // name.
  auto brk = breaker::Registry::Default().Get(call_name);
  if (!brk->Allow()) {
    // An open breaker raises an alert naming this process, its pid and the breaker's recent
    // errors, and the call is never sent.
    std::string text = "proc(" + std::string(program_invocation_short_name) + "/" + std::to_string(::getpid()) +
                       "), callee: " + call_name + ", breaker is open and requests dropped\nlast errors:\n";
    for (const auto& e : brk->RecentErrors()) {
      text += e + "\n";
    }
    logx::ReportAlert(text);
    return breaker::ErrServiceUnavailable();
  }
  Error err;
  // An exception from Send still counts as a breaker failure before it is rethrown.
  try {
    err = Send(ctx, req, invoker);
  } catch (const std::exception& e) {
    brk->MarkFailure(e.what());
    throw;
  } catch (...) {
    brk->MarkFailure("unknown exception");
    throw;
  }
  if (BreakerFailure(CodeOf(err))) {
    brk->MarkFailure(ErrorText(err));
  } else {
    brk->MarkSuccess();
  }
  return err;
}

Error Client::Send(const ContextPtr& ctx, const Message& req, const Invoker& invoker) const {
  grpc::ClientContext cc;
  // The context's deadline holds unless the own timeout ends sooner. With 2s left in the context
  // and Timeout 500, the call gets 500 ms; with 100 ms left, the context's deadline stays.
  std::optional<Clock::time_point> deadline = ctx->Deadline();
  if (conf_.Middlewares.Timeout && conf_.Timeout > 0) {
    auto own = Clock::now() + std::chrono::milliseconds(conf_.Timeout);
    if (!deadline || own < *deadline) {
      deadline = own;
    }
  }
  if (deadline) {
    cc.set_deadline(ToGrpcDeadline(*deadline));
  }
  trace::Inject(ctx, [&cc](std::string_view key, std::string_view value) {
    // Keys are lowercased because gRPC accepts only lowercase metadata keys.
    cc.AddMetadata(LowerAscii(key), std::string(value));
  });
  // Credentials are sent only when both App and Token are set.
  if (!conf_.App.empty() && !conf_.Token.empty()) {
    cc.AddMetadata("app", conf_.App);
    cc.AddMetadata("token", conf_.Token);
  }

  // A context already cancelled or expired ends the call here, before a channel is picked.
  if (Error done = ctx->Err(); !done.ok()) {
    return ContextStatus(done);
  }
  // Invalid UTF-8 is refused before sending, as an Internal status.
  if (!ValidUtf8Strings(req)) {
    return NewStatusError(kInternal, "grpc: error while marshaling: string field contains invalid UTF-8");
  }
  // Waiting for a ready connection is bounded by the call's own deadline too;
  // the wait reads the deadline, so the context needs no cancellation of its own.
  ContextPtr pick_ctx = ctx;
  // A derived context is made only when the own timeout tightened the deadline.
  if (deadline && deadline != ctx->Deadline()) {
    pick_ctx = ctx->WithDeadlineOnly(*deadline);
  }
  auto picked = conn_->Pick(pick_ctx);
  if (!picked.ok()) {
    return picked.error();
  }
  auto start = Clock::now();
  grpc::Status status;
  {
    CancelHook hook(ctx, &cc);
    status = Await(invoker, &cc, picked.value().channel);
  }
  // Feedback for the picked channel, with the status and the time since the call started.
  if (picked.value().done) {
    picked.value().done(status, Clock::now() - start);
  }
  return FromGrpcStatus(status);
}

}  // namespace platform::rpc
