#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/discov/p2c.h"
#include "platform/fiber/fiber.h"
#include "platform/transport/conn.h"

// The connections of one dial target with the "p2c_ewma" choice in front:
// one gRPC channel per peer address, kept in step with the address lists a
// resolver hands over, and a watcher that follows every channel's
// connectivity so that calls are only given ready connections.
//
// Threading: Update comes from resolver threads, Pick from callers; the
// channels' states are followed through watches on the process's call queue
// (rpc/call_queue.h), whose thread also takes the calls' ends.
namespace platform::discov {

class Balancer : public rpc::Conn, public std::enable_shared_from_this<Balancer> {
 public:
  // `args` are the options every channel is made with.
  static std::shared_ptr<Balancer> New(const grpc::ChannelArguments& args, P2cOptions options = DefaultP2cOptions());
  ~Balancer() override;

  // Replaces the peer addresses: channels of kept addresses stay, new ones
  // start connecting, dropped ones are let go. An empty list is applied (calls
  // then fail with status 14) and reported as the error.
  Error Update(const std::vector<std::string>& addresses);

  bool WaitForReady(Clock::time_point deadline) override;
  // Waits for a ready connection until the context's deadline; fails at once
  // with status 14 once every connection has failed.
  Result<rpc::Picked> Pick(const ContextPtr& ctx) override;

  // Addresses whose connection is ready now, in hand-over order.
  std::vector<std::string> ReadyAddresses() const;

  // `hook` runs each time a connection fails, on the call queue's thread and
  // outside the balancer's lock: it must not block.
  void OnConnectionFailure(std::function<void()> hook);

  // Public only for make_shared; use New.
  Balancer(const grpc::ChannelArguments& args, P2cOptions options);

 private:
  struct Sub;
  class Watch;

  void Arm(const std::shared_ptr<Sub>& sub);  // under mu_
  void Refresh();                             // under mu_
  bool AllFailed() const;                     // under mu_
  std::optional<rpc::Picked> TryPick();       // under mu_

  grpc::ChannelArguments args_;
  P2c p2c_;
  mutable std::mutex mu_;
  fiber::Condition cv_;  // a fiber waiting for a connection suspends
  bool resolved_ = false;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::vector<std::string> ready_;
  std::function<void()> on_failure_;
};

}  // namespace platform::discov
