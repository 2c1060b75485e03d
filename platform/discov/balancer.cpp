#include "platform/discov/balancer.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <climits>
#include <set>

#include "platform/transport/call_queue.h"
#include "platform/transport/status.h"

namespace platform::discov {
namespace {

// How long one connectivity watch waits before it is renewed; also bounds how
// long a dropped channel (or the channels of a balancer that is gone) outlives
// its removal.
constexpr auto kWatchSpan = std::chrono::milliseconds(500);

bool Failed(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace

struct Balancer::Sub {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  grpc_connectivity_state state = GRPC_CHANNEL_IDLE;
  bool dropped = false;
};

// One pending connectivity watch of a channel. It holds the channel, not the
// balancer: a balancer that is gone leaves its last watches to end on their
// own.
class Balancer::Watch final : public rpc::QueueItem {
 public:
  Watch(std::weak_ptr<Balancer> balancer, std::shared_ptr<Sub> sub)
      : balancer_(std::move(balancer)), sub_(std::move(sub)) {}

  // A changed state or the end of the watch's span: either way the state is
  // read again and a new watch armed.
  void Completed(bool /*changed*/) override {
    if (auto self = balancer_.lock()) {
      std::function<void()> failed;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (!self->stopping_ && !sub_->dropped) {
          grpc_connectivity_state was = sub_->state;
          self->Arm(sub_);
          self->Refresh();
          self->cv_.NotifyAll();
          // A lost connection counts as well as a failed attempt.
          bool lost = was == GRPC_CHANNEL_READY && sub_->state != GRPC_CHANNEL_READY;
          if (lost || (!Failed(was) && Failed(sub_->state))) {
            failed = self->on_failure_;
          }
        }
      }
      if (failed) {
        failed();
      }
    }
    delete this;
  }

 private:
  std::weak_ptr<Balancer> balancer_;
  std::shared_ptr<Sub> sub_;
};

std::shared_ptr<Balancer> Balancer::New(const grpc::ChannelArguments& args, P2cOptions options) {
  return std::make_shared<Balancer>(args, std::move(options));
}

Balancer::Balancer(const grpc::ChannelArguments& args, P2cOptions options) : args_(args), p2c_(std::move(options)) {
  // An idle channel would leave the ready set and restart every figure.
  args_.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
}

Balancer::~Balancer() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.NotifyAll();
}

Error Balancer::Update(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    return OkError();
  }
  resolved_ = true;
  std::vector<std::shared_ptr<Sub>> next;
  std::set<std::string> seen;
  for (const auto& address : addresses) {
    if (!seen.insert(address).second) {
      continue;
    }
    auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& s) { return s->address == address; });
    if (it != subs_.end()) {
      next.push_back(*it);
      continue;
    }
    auto sub = std::make_shared<Sub>();
    sub->address = address;
    sub->channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args_);
    Arm(sub);
    next.push_back(std::move(sub));
  }
  for (const auto& sub : subs_) {
    if (!seen.count(sub->address)) {
      sub->dropped = true;
    }
  }
  subs_ = std::move(next);
  Refresh();
  cv_.NotifyAll();
  if (addresses.empty()) {
    return NewError("resolver produced zero addresses");
  }
  return OkError();
}

void Balancer::Arm(const std::shared_ptr<Sub>& sub) {
  sub->state = sub->channel->GetState(true);
  sub->channel->NotifyOnStateChange(sub->state, std::chrono::system_clock::now() + kWatchSpan, rpc::CallQueue(),
                                    new Watch(weak_from_this(), sub));
}

void Balancer::Refresh() {
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> conns;
  for (const auto& sub : subs_) {
    if (sub->state == GRPC_CHANNEL_READY) {
      ready.push_back(sub->address);
      conns.emplace_back(sub->address, sub->channel);
    }
  }
  if (ready != ready_) {
    ready_ = std::move(ready);
    p2c_.Reset(conns);
  }
}

bool Balancer::AllFailed() const {
  return resolved_ && std::all_of(subs_.begin(), subs_.end(), [](const auto& s) { return Failed(s->state); });
}

bool Balancer::WaitForReady(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (ready_.empty() && !stopping_ && Clock::now() < deadline) {
    cv_.Wait(lock, deadline);
  }
  return !ready_.empty();
}

std::optional<rpc::Picked> Balancer::TryPick() {
  P2cChoice choice = p2c_.Pick();
  if (!choice) {
    return std::nullopt;
  }
  rpc::Picked picked;
  picked.channel = choice.node().channel;
  picked.done = [choice](const grpc::Status& status, Clock::duration elapsed) {
    choice.Done(static_cast<int>(status.error_code()),
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  };
  return picked;
}

Result<rpc::Picked> Balancer::Pick(const ContextPtr& ctx) {
  // A ready connection is the common case: no cancel hook to register for it.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto picked = TryPick()) {
      return std::move(*picked);
    }
  }
  // Registered outside the lock: a context already cancelled runs the hook at once.
  std::weak_ptr<Balancer> weak = weak_from_this();
  CancelRegistration wake = ctx->OnCancel([weak](const Error&) {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->cv_.NotifyAll();
    }
  });

  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (auto picked = TryPick()) {
      return std::move(*picked);
    }
    if (stopping_) {
      return rpc::NewStatusError(rpc::kUnavailable, "connection closing");
    }
    if (AllFailed()) {
      return rpc::NewStatusError(rpc::kUnavailable,
                                 subs_.empty() ? "no peer addresses to call" : "every peer connection has failed");
    }
    if (Error err = ctx->Err(); !err.ok()) {
      int code = IsDeadlineExceeded(err) ? rpc::kDeadlineExceeded : rpc::kCanceled;
      return rpc::NewStatusError(code, ErrorText(err));
    }
    cv_.Wait(lock, ctx->Deadline());
  }
}

std::vector<std::string> Balancer::ReadyAddresses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

void Balancer::OnConnectionFailure(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  on_failure_ = std::move(hook);
}

}  // namespace platform::discov
