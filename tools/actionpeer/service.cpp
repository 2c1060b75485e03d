#include "tools/actionpeer/service.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <random>
#include <thread>

namespace actionpeer {
namespace {

// The 13 fields of any of the record messages, in Columns() order.
template <class M>
Record ToRecord(const M& m) {
  return {m.id(),         m.subjectid(),    m.subjectname(),       m.subjectdescription(), m.subjecttype(),
          m.ip(),         m.subjectaction(), m.objectid(),         m.objectname(),         m.objectdescription(),
          m.requesturl(), m.executedate(),  m.data()};
}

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

std::string RandomId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

grpc::Status DbStatus(const platform::Error& err) {
  if (platform::As<UnavailableError>(err)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, err->Message());
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, err->Message());
}

grpc::Status Cancelled() { return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away"); }

}  // namespace

bool ActionPeerService::Hold(grpc::ServerContext* ctx) const {
  // Sleep in short steps so a cancelled call frees its thread promptly.
  auto until = std::chrono::steady_clock::now() + delay_;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx != nullptr && ctx->IsCancelled()) {
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
  return true;
}

grpc::Status ActionPeerService::Ping(grpc::ServerContext* ctx, const ::action::Request* in, ::action::Response* out) {
  if (!Hold(ctx)) {
    return Cancelled();
  }
  out->set_pong(in->ping());
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::AddActionLog(grpc::ServerContext* ctx, const ::action::AddActionLogRequest* in,
                                             ::action::AddActionLogResponse* out) {
  if (!Hold(ctx)) {
    return Cancelled();
  }
  Record rec = ToRecord(*in);
  if (rec[0].empty()) {
    rec[0] = RandomId();
  }
  if (platform::Error err = store_.Insert(rec)) {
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

grpc::Status ActionPeerService::UpdateActionLog(grpc::ServerContext* ctx, const ::action::UpdateActionLogRequest* in,
                                                ::action::UpdateActionLogResponse* out) {
  if (!Hold(ctx)) {
    return Cancelled();
  }
  auto matched = store_.Update(ToRecord(*in));
  if (!matched.ok()) {
    return DbStatus(matched.error());
  }
  out->set_success(matched.value() > 0);
  if (matched.value() == 0) {
    out->set_msg("no action with id " + in->id());
  }
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::GetActionLogByIp(grpc::ServerContext* ctx, const ::action::GetActionLogByIpRequest* in,
                                                 ::action::GetActionLogByIpResponse* out) {
  if (!Hold(ctx)) {
    return Cancelled();
  }
  auto rows = store_.Select({Condition{"ip", in->ip()}});
  if (!rows.ok()) {
    return DbStatus(rows.error());
  }
  for (const auto& r : rows.value()) {
    FromRecord(r, out->add_data());
  }
  out->set_total(static_cast<int32_t>(rows.value().size()));
  return grpc::Status::OK;
}

grpc::Status ActionPeerService::GetActionsByConditions(grpc::ServerContext* ctx,
                                                       const ::action::GetActionsByConditionsRequest* in,
                                                       ::action::GetActionsByConditionsResponse* out) {
  if (!Hold(ctx)) {
    return Cancelled();
  }
  auto conds = ParseConditions(in->conditions());
  if (!conds.ok()) {
    out->set_code(400);
    out->set_msg("invalid conditions: " + conds.error()->Message());
    return grpc::Status::OK;
  }
  auto rows = store_.Select(conds.value());
  if (!rows.ok()) {
    return DbStatus(rows.error());
  }
  auto* info = out->mutable_data();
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
