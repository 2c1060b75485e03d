#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/transport/etcd_settings.h"

// A small etcd v3 client over gRPC: one per cluster in the process, made on
// first use. It dials one member at a time (moving on to the next when the
// connection fails), keeps the member list fresh, signs every call with the
// account's token and follows its connection's state so that watches can be
// renewed when the cluster becomes reachable again.
namespace platform::discov::etcd {

class KeyWatcher;

// Keys and values under a prefix at one revision.
struct Snapshot {
  int64_t revision = 0;
  std::vector<std::pair<std::string, std::string>> kvs;
};

// Receives the current peer addresses (distinct values, shuffled, at most 32).
using Listener = std::function<void(const std::vector<std::string>& addresses)>;

// Stops one listener's deliveries when destroyed.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // The client of the cluster of these hosts (named by the sorted hosts),
  // dialled on first use: at most 5 seconds to reach a member, then the
  // account's token and a version check (3.2 or newer). A failure is not
  // remembered; the next call dials again.
  static Result<std::shared_ptr<Cluster>> Get(const std::vector<std::string>& hosts);

  const std::string& Name() const { return name_; }

  // Every key that begins with `prefix`, within `limit`.
  Result<Snapshot> ReadPrefix(const std::string& prefix, Clock::duration limit);
  // Writes of registering peers.
  Error Put(const std::string& key, const std::string& value, Clock::duration limit);
  Error Delete(const std::string& key, Clock::duration limit);

  // Follows the peer addresses registered under `key` + "/": one watch per
  // key, shared by its listeners. The first delivery comes once the key has
  // been read.
  std::unique_ptr<Subscription> Subscribe(const std::string& key, Listener listener);

  // For watches: the current connection, a call's metadata (token), and a
  // fresh token after the server refused the old one.
  std::shared_ptr<grpc::Channel> Channel() const;
  void Sign(grpc::ClientContext* cc) const;
  bool RefreshTokenAfter(const grpc::Status& status);

  Cluster(std::string name, std::vector<std::string> hosts);
  ~Cluster();

 private:
  friend class ClusterSubscription;

  Error Dial(Clock::time_point deadline);
  Error Authenticate(Clock::time_point deadline);
  Error CheckVersion(Clock::time_point deadline);
  std::shared_ptr<grpc::Channel> NewChannel(const std::string& endpoint) const;
  void Monitor();
  void RefreshMembers();
  void Unsubscribe(const std::string& key, uint64_t id);
  template <class Call>
  grpc::Status Signed(Clock::duration limit, const Call& call);

  const std::string name_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::optional<rpc::etcd::Account> account_;

  mutable std::mutex mu_;
  std::vector<std::string> endpoints_;
  size_t current_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
  bool stopping_ = false;

  std::mutex watchers_mu_;
  std::map<std::string, std::shared_ptr<KeyWatcher>> watchers_;

  std::thread monitor_;
};

// "a/b" -> "a/c": the end of the range of keys beginning with `prefix`.
std::string PrefixEnd(const std::string& prefix);

// "3.4.23" -> true for 3.2 and newer.
bool VersionSupported(const std::string& version);

// "http://10.0.0.1:2379" -> "10.0.0.1:2379".
std::string EndpointOfUrl(const std::string& url);

}  // namespace platform::discov::etcd
