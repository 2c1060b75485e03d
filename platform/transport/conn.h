#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/transport/target.h"

// The connections behind one dial target, and the hook that turns a target
// into them. Discovery (etcd, Kubernetes) and balancing plug in here by
// registering a resolver for their scheme that returns their own Conn.
namespace platform::rpc {

// The channel one call goes out on, and a report of how the call ended
// (for balancers that learn from latency and outcome; may be empty).
struct Picked {
  std::shared_ptr<grpc::Channel> channel;
  std::function<void(const grpc::Status& status, Clock::duration elapsed)> done;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Starts connecting and waits until at least one connection is ready or
  // the deadline passes; true when one is ready.
  virtual bool WaitForReady(Clock::time_point deadline) = 0;
  // Chooses the connection for one call. Errors are statuses (14 when there
  // is nothing to call).
  virtual Result<Picked> Pick(const ContextPtr& ctx) = 0;
};

// Builds the connections for a target of the resolver's scheme. `args` are
// the channel options every channel must be made with.
using Resolver = std::function<Result<std::shared_ptr<Conn>>(const std::string& target, const ParsedTarget& parsed,
                                                             const grpc::ChannelArguments& args)>;

// Registers (or replaces) the resolver of a scheme ("scheme://..." targets).
// "etcd", "discov" and "k8s" targets fail to resolve until a resolver is
// registered for them.
void RegisterResolver(const std::string& scheme, Resolver resolver);
// Registers (or replaces) the resolver of every other target: the forms of
// gRPC's own naming (host:port, "dns:", "ipv4:", "unix:", ...). Until one is
// registered such targets fail to resolve.
void RegisterDefaultResolver(Resolver resolver);
Result<std::shared_ptr<Conn>> Resolve(const std::string& target, const grpc::ChannelArguments& args);

// Shuffles `addresses` and keeps at most `limit` of them: the subset a
// resolver hands over.
std::vector<std::string> RandomSubset(std::vector<std::string> addresses, size_t limit = 32);

// The addresses of a "direct" endpoint: split at ",", empty pieces dropped,
// shuffled, at most `limit` kept.
std::vector<std::string> DirectAddresses(std::string_view endpoint, size_t limit = 32);

}  // namespace platform::rpc
