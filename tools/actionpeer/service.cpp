/*
 * Serves the Action gRPC calls with the callback API, backed by Store. Each handler wraps its work
 * in a lambda and passes it to Serve. Serve may first hold the call on the boost::asio timer
 * thread for delay_, then Run queues the work on a pool of Store::kMaxOpen workers, and the worker
 * finishes the reactor with the work's status. The work functions convert request messages to
 * Record, 13 strings in Columns() order, call the store, and map store errors to gRPC statuses.
 * Outcomes at the request level, such as a duplicate id, no matching row or bad conditions, return
 * OK with a flag or code in the body.
 */
#include "tools/actionpeer/service.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <random>

namespace actionpeer {
namespace {

// The 13 fields of any of the record messages, in Columns() order.
template <class M>
Record ToRecord(const M& m) {
  return {m.id(),         m.subjectid(),     m.subjectname(), m.subjectdescription(), m.subjecttype(),
          m.ip(),         m.subjectaction(), m.objectid(),    m.objectname(),         m.objectdescription(),
          m.requesturl(), m.executedate(),   m.data()};
}

// The indexes follow Columns(): 0 is id and 12 is data, so r must hold at least 13 entries.
void FromRecord(const Record& r, ::action::ActionModel* m) {
  m->set_id(r[0]);
  m->set_subjectid(r[1]);
  m->set_subjectname(r[2]);
  m->set_subjectdescription(r[3]);
  m->set_subjecttype(r[4]);
  m->set_ip(r[5]);
  m->set_subjectaction(r[6]);
  m->set_objectid(r[7]);
  m->set_objectname(r[8]);
  m->set_objectdescription(r[9]);
  m->set_requesturl(r[10]);
  m->set_executedate(r[11]);
  m->set_data(r[12]);
}

// Keys are the lower-camel field names, and every value is written as a JSON string, dates
// included. The writer escapes quotes and control characters in stored text.
std::string RowJson(const Record& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  const auto& cols = Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    w.Key(cols[i].field.data(), static_cast<rapidjson::SizeType>(cols[i].field.size()));
    w.String(r[i].data(), static_cast<rapidjson::SizeType>(r[i].size()));
  }
  w.EndObject();
  return buf.GetString();
}

// Two 64-bit draws, printed as 16 hex digits each, make a 32-character id; buf leaves room for the
// terminating NUL. Each thread has its own generator, so concurrent workers share no state.
std::string RandomId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Only UnavailableError maps to UNAVAILABLE; any other store error becomes INTERNAL. The store's
// message is passed to the caller as it is.
grpc::Status DbStatus(const platform::Error& err) {
  if (platform::As<UnavailableError>(err)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.Message());
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
}

// Workers as many as the store's connections: more would only wait for one.
constexpr size_t kWorkers = Store::kMaxOpen;
// Passed to the worker pool after the worker count. When Submit returns false, Run answers the
// call with RESOURCE_EXHAUSTED.
constexpr size_t kQueuedCalls = 8192;

grpc::Status Cancelled() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
}

}  // namespace

// keep_timers_ holds work on timers_' executor, so timers_.run() on timer_thread_ keeps waiting
// while no timer is pending. Without it, the thread would return at once and delayed calls would
// never fire.
ActionPeerService::ActionPeerService(DbConfig conf, std::chrono::milliseconds delay)
    : store_(std::move(conf)),
      delay_(delay),
      workers_("actionpeer", kWorkers, kQueuedCalls),
      keep_timers_(timers_.get_executor()),
      timer_thread_([this] { timers_.run(); }) {}

// Releasing the guard and stopping timers_ lets run() return, so the thread can be joined; the
// worker pool is stopped after that.
ActionPeerService::~ActionPeerService() {
  keep_timers_.reset();
  timers_.stop();
  timer_thread_.join();
  workers_.Stop();
}

grpc::ServerUnaryReactor* ActionPeerService::Serve(grpc::CallbackServerContext* ctx,
                                                   std::function<grpc::Status()> work) {
  // The reactor is finished by Run or by a worker, never in this function.
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  if (delay_.count() == 0) {
    Run(ctx, reactor, std::move(work));
    return reactor;
  }
  // The handler captures the shared timer, which keeps it alive until it fires. The error code is
  // ignored, so the call runs even if the wait ends early.
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_, delay_);
  timer->async_wait([this, timer, ctx, reactor, work = std::move(work)](const boost::system::error_code&) mutable {
    Run(ctx, reactor, std::move(work));
  });
  return reactor;
}

void ActionPeerService::Run(grpc::CallbackServerContext* ctx, grpc::ServerUnaryReactor* reactor,
                            std::function<grpc::Status()> work) {
  // A caller that went away during the delay gets CANCELLED without the database being touched.
  if (ctx->IsCancelled()) {
    reactor->Finish(Cancelled());
    return;
  }
  // The database blocks: never on gRPC's own threads or the timer's.
  bool queued = workers_.Submit([reactor, work] { reactor->Finish(work()); });
  // A refused submit finishes the call at once, so the caller is not left waiting.
  if (!queued) {
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "every worker is busy"));
  }
}

grpc::ServerUnaryReactor* ActionPeerService::Ping(grpc::CallbackServerContext* ctx, const ::action::Request* in,
                                                  ::action::Response* out) {
  // Ping needs no database, but it still goes through the delay and the pool.
  return Serve(ctx, [in, out] {
    out->set_pong(in->ping());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* ActionPeerService::AddActionLog(grpc::CallbackServerContext* ctx,
                                                          const ::action::AddActionLogRequest* in,
                                                          ::action::AddActionLogResponse* out) {
  // in and out belong to gRPC and stay valid until the reactor finishes, which happens only after
  // the work has returned.
  return Serve(ctx, [this, in, out] { return Add(*in, out); });
}

grpc::ServerUnaryReactor* ActionPeerService::UpdateActionLog(grpc::CallbackServerContext* ctx,
                                                             const ::action::UpdateActionLogRequest* in,
                                                             ::action::UpdateActionLogResponse* out) {
  return Serve(ctx, [this, in, out] { return Update(*in, out); });
}

grpc::ServerUnaryReactor* ActionPeerService::GetActionLogByIp(grpc::CallbackServerContext* ctx,
                                                              const ::action::GetActionLogByIpRequest* in,
                                                              ::action::GetActionLogByIpResponse* out) {
  return Serve(ctx, [this, in, out] { return ByIp(*in, out); });
}

grpc::ServerUnaryReactor* ActionPeerService::GetActionsByConditions(grpc::CallbackServerContext* ctx,
                                                                    const ::action::GetActionsByConditionsRequest* in,
                                                                    ::action::GetActionsByConditionsResponse* out) {
  return Serve(ctx, [this, in, out] { return ByConditions(*in, out); });
}

grpc::Status ActionPeerService::Add(const ::action::AddActionLogRequest& in, ::action::AddActionLogResponse* out) {
  Record rec = ToRecord(in);
  // An empty id is replaced by a random 32-hex one, so the duplicate message names the id that was
  // actually tried.
  if (rec[0].empty()) {
    rec[0] = RandomId();
  }
  if (platform::Error err = store_.Insert(rec); !err.ok()) {
    // A duplicate id gives gRPC OK with success=false. Other store failures become UNAVAILABLE or
    // INTERNAL through DbStatus.
    if (platform::As<DuplicateError>(err)) {
      out->set_success(false);
      out->set_msg("action " + rec[0] + " already exists");
      return grpc::Status::OK;
    }
    return DbStatus(err);
  }
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::Update(const ::action::UpdateActionLogRequest& in,
                                       ::action::UpdateActionLogResponse* out) {
  // The value is the number of rows matched by id; zero means no row has this id, which is
  // reported as success=false with a message.
  auto matched = store_.Update(ToRecord(in));
  if (!matched.ok()) {
    return DbStatus(matched.error());
  }
  out->set_success(matched.value() > 0);
  if (matched.value() == 0) {
    out->set_msg("no action with id " + in.id());
  }
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::ByIp(const ::action::GetActionLogByIpRequest& in,
                                     ::action::GetActionLogByIpResponse* out) {
  // The ip becomes the value of the only condition, and total is the number of rows returned.
  auto rows = store_.Select({Condition{"ip", in.ip()}});
  if (!rows.ok()) {
    return DbStatus(rows.error());
  }
  for (const auto& r : rows.value()) {
    FromRecord(r, out->add_data());
  }
  out->set_total(static_cast<int32_t>(rows.value().size()));
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::ByConditions(const ::action::GetActionsByConditionsRequest& in,
                                             ::action::GetActionsByConditionsResponse* out) {
  // Parse errors become code 400 inside an OK response and never reach the store.
  auto conds = ParseConditions(in.conditions());
  if (!conds.ok()) {
    out->set_code(400);
    out->set_msg("invalid conditions: " + conds.error().Message());
    return grpc::Status::OK;
  }
  auto rows = store_.Select(conds.value());
  if (!rows.ok()) {
    return DbStatus(rows.error());
  }
  auto* info = out->mutable_data();
  // All 13 field names are listed even when no row matches; each row then becomes one JSON object.
  for (const auto& c : Columns()) {
    info->add_columns(std::string(c.field));
  }
  for (const auto& r : rows.value()) {
    info->add_rows(RowJson(r));
  }
  info->set_total(static_cast<int32_t>(rows.value().size()));
  out->set_code(200);
  out->set_msg("ok");
  return grpc::Status::OK;
}

}  // namespace actionpeer
