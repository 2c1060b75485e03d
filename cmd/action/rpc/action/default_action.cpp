#include "cmd/action/rpc/action/default_action.h"

#include <google/protobuf/arena.h>

#include <cstddef>

namespace actionclient {
namespace {

using Stub = db::Action::Stub;

// A generated method that prepares a call on a completion queue.
template <class Resp, class Req>
using Prepare = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*)(grpc::ClientContext*, const Req&,
                                                                                 grpc::CompletionQueue*);

// A reply in an arena of its own: parsing a list of records then takes its
// messages and texts from a few blocks (the first one allocated with it)
// instead of an allocation for each, and frees them at once.
template <class Resp>
class ArenaReply {
 public:
  ArenaReply() : arena_(Options(first_)), msg_(google::protobuf::Arena::CreateMessage<Resp>(&arena_)) {}
  ArenaReply(const ArenaReply&) = delete;
  ArenaReply& operator=(const ArenaReply&) = delete;

  // The reply, sharing the arena's lifetime.
  static std::shared_ptr<Resp> Make() {
    auto holder = std::make_shared<ArenaReply>();
    return std::shared_ptr<Resp>(holder, holder->msg_);
  }

 private:
  static constexpr size_t kFirstBlock = 8192;
  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kFirstBlock;
    return o;
  }

  alignas(std::max_align_t) char first_[kFirstBlock];
  google::protobuf::Arena arena_;
  Resp* msg_;
};

// Runs `method` through the client host on the stub of the channel picked
// for it.
template <class Resp, class Req>
Result<std::shared_ptr<Resp>> Call(defaultAction& self, const ContextPtr& ctx, std::string_view method, const Req& in,
                                   Prepare<Resp, Req> prepare) {
  std::shared_ptr<Resp> out = ArenaReply<Resp>::Make();
  platform::Error err = self.cli->Invoke(
      ctx, method, in, out.get(),
      [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& channel, platform::rpc::CallDone done) {
        std::shared_ptr<Stub> stub = self.stubs.For(channel);
        platform::rpc::StartUnary((stub.get()->*prepare)(cc, in, platform::rpc::CallQueue()), out.get(),
                                  std::move(done));
      });
  if (!err.ok()) {
    return err;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<db::Response>> defaultAction::Ping(const ContextPtr& ctx, const db::Request& in) {
  return Call<db::Response>(*this, ctx, "/action.Action/Ping", in, &Stub::PrepareAsyncPing);
}

Result<std::shared_ptr<db::AddActionLogResponse>> defaultAction::AddActionLog(const ContextPtr& ctx,
                                                                              const db::AddActionLogRequest& in) {
  return Call<db::AddActionLogResponse>(*this, ctx, "/action.Action/AddActionLog", in, &Stub::PrepareAsyncAddActionLog);
}

Result<std::shared_ptr<db::GetActionLogByIpResponse>> defaultAction::GetActionLogByIp(
    const ContextPtr& ctx, const db::GetActionLogByIpRequest& in) {
  return Call<db::GetActionLogByIpResponse>(*this, ctx, "/action.Action/GetActionLogByIp", in,
                                            &Stub::PrepareAsyncGetActionLogByIp);
}

Result<std::shared_ptr<db::GetActionsByConditionsResponse>> defaultAction::GetActionsByConditions(
    const ContextPtr& ctx, const db::GetActionsByConditionsRequest& in) {
  return Call<db::GetActionsByConditionsResponse>(*this, ctx, "/action.Action/GetActionsByConditions", in,
                                                  &Stub::PrepareAsyncGetActionsByConditions);
}

Result<std::shared_ptr<db::UpdateActionLogResponse>> defaultAction::UpdateActionLog(
    const ContextPtr& ctx, const db::UpdateActionLogRequest& in) {
  return Call<db::UpdateActionLogResponse>(*this, ctx, "/action.Action/UpdateActionLog", in,
                                           &Stub::PrepareAsyncUpdateActionLog);
}

std::shared_ptr<Action> NewAction(std::shared_ptr<platform::rpc::Client> client) {
  return std::make_shared<defaultAction>(std::move(client));
}

}  // namespace actionclient
