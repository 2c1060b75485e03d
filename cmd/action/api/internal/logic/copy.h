#pragma once

#include <google/protobuf/arena.h>

#include <memory>
#include <string_view>

#include "cmd/action/api/internal/types/types.h"
#include "cmd/action/rpc/action/action.h"
#include "common/constants/errors.h"
#include "model/actionmodel_gen.h"
#include "platform/core/error.h"
#include "platform/core/text.h"

// Moves values between the HTTP records, the RPC messages and the store's
// rows by field name.
namespace logic {

// One write to standard output, flushed at once. Lines of concurrent
// requests may interleave. Texts that come from clients or peers pass
// through platform::LineSafe first, so that none can end a line or forge
// the log entries that share the stream.
void Stdout(std::string_view text);

// Fills one of the thirteen-text RPC messages (add or update request).
template <class Msg>
void CopyToMessage(const types::Action& a, Msg* m) {
  m->set_id(a.Id);
  m->set_subjectid(a.SubjectId);
  m->set_subjectname(a.SubjectName);
  m->set_subjectdescription(a.SubjectDescription);
  m->set_subjecttype(a.SubjectType);
  m->set_ip(a.Ip);
  m->set_subjectaction(a.SubjectAction);
  m->set_objectid(a.ObjectId);
  m->set_objectname(a.ObjectName);
  m->set_objectdescription(a.ObjectDescription);
  m->set_requesturl(a.RequestUrl);
  m->set_executedate(a.ExecuteDate);
  m->set_data(a.Data);
}

// A reply's record seen in place as a record's views.
types::ActionView ToView(const db::ActionModel& m);
// Texts become valid nullable texts, empty ones included; Data is dropped.
model::Action ToFilterRow(const types::Action& a);
// A row seen in place as a record's views: NULL columns become empty texts;
// Data stays empty.
// Inline: it runs for every row of a list.
inline types::ActionView ToView(const model::ActionView& row) {
  const auto text = [](const model::NullStringView& s) { return s.Valid ? s.String : std::string_view(); };
  return types::ActionView{row.Id,
                           row.SubjectId,
                           text(row.SubjectName),
                           text(row.SubjectDescription),
                           text(row.SubjectType),
                           text(row.SubjectAction),
                           row.ObjectId,
                           text(row.ObjectName),
                           text(row.ObjectDescription),
                           text(row.Ip),
                           text(row.RequestUrl),
                           text(row.ExecuteDate),
                           {}};
}

// The shared steps of add and update: print the data text, copy the record
// into the RPC request, call, and turn a refusal into code 201.
template <class RpcRequest, class Response, class Call>
platform::Result<std::shared_ptr<Response>> ForwardWrite(const types::Action& req, Call&& call) {
  Stdout(platform::LineSafe(req.Data));
  // The message's thirteen texts come from a block on this stack instead of
  // an allocation each.
  alignas(16) char block[2048];
  google::protobuf::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof block;
  google::protobuf::Arena arena(options);
  RpcRequest& in = *google::protobuf::Arena::CreateMessage<RpcRequest>(&arena);
  CopyToMessage(req, &in);
  auto reply = call(in);
  if (!reply.ok()) {
    Stdout(platform::LineSafe(platform::ErrorText(reply.error())) + "\n");
    return reply.error();
  }
  const auto& out = reply.value();
  if (out && out->success()) return std::make_shared<Response>();
  return platform::Error(constants::NewError(201, out ? out->msg() : std::string()));
}

}  // namespace logic
