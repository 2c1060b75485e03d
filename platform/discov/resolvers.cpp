/*
 * Turns each target into an rpc::Conn by its scheme: direct targets and native targets that are
 * not names feed one fixed address list to a new Balancer, while etcd, k8s and name targets attach
 * a follower (a subscription or a watcher) that pushes each new list through HandOverTo into the
 * balancer. FollowedConn keeps that follower alive for as long as the connection. InstallResolvers
 * registers the resolve functions once per process. The two Register functions swap the k8s and
 * name settings under a mutex, and each later resolve reads them, so a change reaches only targets
 * resolved afterwards.
 */
#include "platform/discov/resolvers.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/discov/balancer.h"
#include "platform/discov/etcd_client.h"
#include "platform/log/log.h"
#include "platform/transport/conn.h"

namespace platform::discov {
namespace {

// A balancer together with whatever keeps its address list current; the
// follower stops before the balancer goes.
class FollowedConn : public rpc::Conn {
 public:
  FollowedConn(std::shared_ptr<Balancer> balancer, std::shared_ptr<void> follower)
      : balancer_(std::move(balancer)), follower_(std::move(follower)) {}

  bool WaitForReady(Clock::time_point deadline) override { return balancer_->WaitForReady(deadline); }
  Result<rpc::Picked> Pick(const ContextPtr& ctx) override { return balancer_->Pick(ctx); }

 private:
  std::shared_ptr<Balancer> balancer_;
  // Declared after balancer_, so it is destroyed first; the follower's callback holds a raw
  // Balancer pointer from HandOverTo.
  std::shared_ptr<void> follower_;
};

// Splits on commas and drops empty pieces: "a,,b," gives {"a", "b"}, and "" gives an empty list,
// which ResolveEtcd refuses.
std::vector<std::string> SplitHosts(const std::string& authority) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= authority.size()) {
    size_t comma = std::min(authority.find(',', pos), authority.size());
    if (comma > pos) {
      out.push_back(authority.substr(pos, comma - pos));
    }
    pos = comma + 1;
  }
  return out;
}

// Strips only leading and trailing slashes: "/svc/a/" gives "svc/a", and a string of slashes gives
// "", so "/x/" and "x" name the same key.
std::string TrimSlashes(std::string s) {
  size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) {
    return "";
  }
  size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

// The balancer applies every list, even one it reports (an empty one); the
// log tells the operator why calls now fail.
std::function<void(const std::vector<std::string>&)> HandOverTo(Balancer* b, std::string target) {
  return [b, target = std::move(target)](const std::vector<std::string>& addresses) {
    if (Error err = b->Update(addresses); !err.ok()) {
      logx::Error("resolver of " + target + ": " + ErrorText(err));
    }
  };
}

// The list is fixed and nothing follows it, so the Balancer itself serves as the Conn.
Result<std::shared_ptr<rpc::Conn>> ResolveDirect(const std::string& target, const rpc::ParsedTarget& parsed,
                                                 const grpc::ChannelArguments& args) {
  auto b = Balancer::New(args);
  HandOverTo(b.get(), target)(rpc::DirectAddresses(parsed.endpoint));
  return std::shared_ptr<rpc::Conn>(b);
}

Result<std::shared_ptr<rpc::Conn>> ResolveEtcd(const std::string& target, const rpc::ParsedTarget& parsed,
                                               const grpc::ChannelArguments& args) {
  auto hosts = SplitHosts(parsed.authority);
  // Each check fails the resolve before any balancer or subscription exists.
  if (hosts.empty()) {
    return NewError("empty etcd hosts");
  }
  std::string key = TrimSlashes(parsed.endpoint);
  if (key.empty()) {
    return NewError("empty etcd key");
  }
  auto cluster = etcd::Cluster::Get(hosts);
  if (!cluster.ok()) {
    return cluster.error();
  }
  auto b = Balancer::New(args);
  std::shared_ptr<etcd::Subscription> sub = cluster.value()->Subscribe(key, HandOverTo(b.get(), target));
  return std::shared_ptr<rpc::Conn>(std::make_shared<FollowedConn>(b, sub));
}

// Defaults to the in-cluster settings until RegisterK8sResolver replaces them; mu guards the swap.
struct K8sSource {
  std::mutex mu;
  std::function<Result<k8s::ApiOptions>()> options = k8s::InClusterOptions;
};

K8sSource& K8s() {
  static K8sSource s;
  return s;
}

Result<std::shared_ptr<rpc::Conn>> ResolveK8s(const std::string& target, const rpc::ParsedTarget& parsed,
                                              const grpc::ChannelArguments& args) {
  auto service = k8s::ParseServiceTarget(parsed);
  if (!service.ok()) {
    return service.error();
  }
  // Copied under the lock and called outside it, so a slow source does not block
  // RegisterK8sResolver; an error from the source fails this resolve.
  std::function<Result<k8s::ApiOptions>()> source;
  {
    std::lock_guard<std::mutex> lock(K8s().mu);
    source = K8s().options;
  }
  auto options = source();
  if (!options.ok()) {
    return options.error();
  }
  auto b = Balancer::New(args);
  auto watcher = std::make_shared<k8s::EndpointsWatcher>(options.value(), service.value(), HandOverTo(b.get(), target));
  return std::shared_ptr<rpc::Conn>(std::make_shared<FollowedConn>(b, watcher));
}

struct NameSource {
  std::mutex mu;
  NameOptions options;
};

NameSource& Names() {
  static NameSource s;
  return s;
}

// Reparses the raw target string; the parsed form is not used here.
Result<std::shared_ptr<rpc::Conn>> ResolveNative(const std::string& target, const rpc::ParsedTarget&,
                                                 const grpc::ChannelArguments& args) {
  auto native = ParseNativeTarget(target);
  if (!native.ok()) {
    return native.error();
  }
  auto b = Balancer::New(args);
  // Literal addresses are handled like a direct target: fed once, with no watcher.
  if (native.value().kind != NativeTarget::Kind::kName) {
    HandOverTo(b.get(), target)(native.value().addresses);
    return std::shared_ptr<rpc::Conn>(b);
  }
  // Copied under the lock, so a later RegisterNameResolver does not change a watcher that already
  // exists.
  NameOptions options;
  {
    std::lock_guard<std::mutex> lock(Names().mu);
    options = Names().options;
  }
  // Looked up on the watcher's own thread: a lookup blocks, and the caller
  // may be serving requests.
  auto watcher = std::make_shared<NameWatcher>(native.value().host, native.value().port, std::move(options),
                                               HandOverTo(b.get(), target));
  // Connection failures seen by the balancer go to a callback that the watcher supplies.
  b->OnConnectionFailure(watcher->Expediter());
  return std::shared_ptr<rpc::Conn>(std::make_shared<FollowedConn>(b, watcher));
}

}  // namespace

// call_once makes repeated calls register only once; "etcd" and "discov" share one resolver.
void InstallResolvers() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpc::RegisterResolver(std::string(rpc::kDirectScheme), ResolveDirect);
    rpc::RegisterResolver(std::string(rpc::kEtcdScheme), ResolveEtcd);
    rpc::RegisterResolver(std::string(rpc::kDiscovScheme), ResolveEtcd);
    rpc::RegisterResolver(std::string(rpc::kK8sScheme), ResolveK8s);
    rpc::RegisterDefaultResolver(ResolveNative);
  });
}

// Installs first, so the new options always have a registered resolver to reach.
void RegisterNameResolver(NameOptions options) {
  InstallResolvers();
  std::lock_guard<std::mutex> lock(Names().mu);
  Names().options = std::move(options);
}

void RegisterK8sResolver(std::function<Result<k8s::ApiOptions>()> options) {
  InstallResolvers();
  std::lock_guard<std::mutex> lock(K8s().mu);
  K8s().options = std::move(options);
}

}  // namespace platform::discov
