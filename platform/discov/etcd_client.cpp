/*
 * Implements a per-process etcd v3 client used for service discovery. Cluster::Get finds or
 * creates the single Cluster for a host set in a process-wide registry. A new Cluster dials its
 * shuffled members until one channel is READY, authenticates when an account is registered and
 * checks the server version; only then does its monitor thread start. Reads and writes go through
 * Signed, which attaches the token and retries once after re-authenticating if the server refused
 * it. The monitor switches endpoints on failure, resyncs the key watchers on recovery and
 * refreshes the member list; Subscribe shares one KeyWatcher per key.
 */
#include "platform/discov/etcd_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>

#include "platform/discov/etcd_watch.h"
#include "platform/discov/proto/etcd.grpc.pb.h"
#include "platform/log/log.h"
#include "platform/transport/status.h"

namespace platform::discov::etcd {
namespace {

// Time Get allows Dial to reach a READY member, authenticate and check the version.
constexpr auto kDialLimit = std::chrono::seconds(5);
// Interval between member-list refreshes in Monitor.
constexpr auto kMembersEvery = std::chrono::seconds(60);
// Longest Monitor blocks waiting for a state change, so it rechecks stopping_ and the refresh time
// at least this often.
constexpr auto kStateWatchSpan = std::chrono::seconds(1);
// Minimum time between two endpoint switches in Monitor.
constexpr auto kSwitchPause = std::chrono::seconds(1);
// Deadline for re-authentication after a refused token and for member listing.
constexpr auto kCallLimit = std::chrono::seconds(5);

// States treated as a failed connection: Dial moves to the next endpoint and Monitor may switch to
// another one.
bool Failed(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

// gRPC deadlines use system_clock, so the time left on the platform Clock is carried over: a
// deadline 2 s ahead on Clock becomes system now plus 2 s. A past deadline stays in the past.
std::chrono::system_clock::time_point SystemDeadline(Clock::time_point deadline) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now());
}

// Carries the gRPC status code and message into the platform error type.
Error StatusError(const grpc::Status& status) {
  return rpc::NewStatusError(static_cast<int>(status.error_code()), status.error_message());
}

// Plain-text credentials unless TLS settings are registered for this cluster name. With TLS, the
// CA, client key and certificate are served statically, and insecure_skip_verify turns off the
// server certificate and host checks.
std::shared_ptr<grpc::ChannelCredentials> CredentialsFor(const std::string& name) {
  auto tls = rpc::etcd::TlsFor(name);
  if (!tls) {
    return grpc::InsecureChannelCredentials();
  }
  using grpc::experimental::IdentityKeyCertPair;
  std::vector<IdentityKeyCertPair> identity{IdentityKeyCertPair{tls->key_pem, tls->cert_pem}};
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(tls->ca_pem, identity);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  if (tls->insecure_skip_verify) {
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  }
  return grpc::experimental::TlsCredentials(options);
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Cluster>> clusters;
};

Registry& Clusters() {
  // Clients live as long as the process; their threads may still run while
  // static objects are destroyed at exit.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

// Drops trailing 0xff bytes and increments the last byte that is below 0xff, so "a" followed by
// 0xff becomes "b". The range [prefix, end) then covers every key that starts with prefix.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff: the range runs to the end of the key space.
  return std::string(1, '\0');
}

// Only the first two numbers count: "3.4.23" reads major 3, minor 4 and passes, "3.1.20" fails,
// and text without two leading numbers, including an empty string, is unsupported.
bool VersionSupported(const std::string& version) {
  int major = 0;
  int minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) {
    return false;
  }
  return major > 3 || (major == 3 && minor >= 2);
}

std::string EndpointOfUrl(const std::string& url) {
  size_t sep = url.find("://");
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  size_t slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

// The registry lock is held through the whole dial, so concurrent Get calls wait and then share
// one Cluster. A failed dial adds nothing to the registry, and the next call dials again. The
// monitor thread gets a raw pointer; the registry's reference keeps the Cluster alive, and its
// destructor joins the thread.
Result<std::shared_ptr<Cluster>> Cluster::Get(const std::vector<std::string>& hosts) {
  // The same key names the cluster for its TLS settings and account lookups in the constructor.
  std::string name = rpc::etcd::ClusterKey(hosts);
  auto& reg = Clusters();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (auto it = reg.clusters.find(name); it != reg.clusters.end()) {
    return it->second;
  }
  auto cluster = std::make_shared<Cluster>(name, hosts);
  // On failure the new Cluster is dropped; its destructor finds no monitor thread to join.
  if (Error err = cluster->Dial(Clock::now() + kDialLimit); !err.ok()) {
    return err;
  }
  cluster->monitor_ = std::thread([c = cluster.get()] { c->Monitor(); });
  reg.clusters[name] = cluster;
  return cluster;
}

Cluster::Cluster(std::string name, std::vector<std::string> hosts)
    : name_(std::move(name)),
      creds_(CredentialsFor(name_)),
      account_(rpc::etcd::AccountFor(name_)),
      endpoints_(std::move(hosts)) {
  // One generator per thread, seeded once. Shuffling means separate processes start their dial
  // attempts on different members.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(endpoints_.begin(), endpoints_.end(), rng);
}

// Setting stopping_ under mu_ makes Monitor return at its next check. The join can take up to
// kStateWatchSpan, or longer if a member refresh is running.
Cluster::~Cluster() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (monitor_.joinable()) {
    monitor_.join();
  }
}

// A size of -1 lifts the receive-size limit, and the maximum idle timeout keeps the channel from
// going idle.
std::shared_ptr<grpc::Channel> Cluster::NewChannel(const std::string& endpoint) const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  return grpc::CreateCustomChannel(endpoint, creds_, args);
}

// Tries endpoints round-robin in shuffled order until the deadline. READY installs the channel as
// current, then runs authentication and the version check, whose errors are returned without
// trying another member. A failed state or an expired wait moves on. After each full round it
// sleeps up to 100 ms: with three endpoints, attempts 0 to 2 use indexes 0 to 2, and attempt 3
// sleeps and then uses index 0.
Error Cluster::Dial(Clock::time_point deadline) {
  for (size_t attempt = 0; Clock::now() < deadline; ++attempt) {
    size_t index = attempt % endpoints_.size();
    if (attempt > 0 && index == 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
    }
    auto ch = NewChannel(endpoints_[index]);
    while (true) {
      auto state = ch->GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          current_ = index;
          channel_ = ch;
        }
        if (Error err = Authenticate(deadline); !err.ok()) {
          return err;
        }
        return CheckVersion(deadline);
      }
      // WaitForStateChange returns false when the deadline passes with no change.
      if (Failed(state) || !ch->WaitForStateChange(state, SystemDeadline(deadline))) {
        break;
      }
    }
  }
  return NewError("etcd cluster " + name_ + ": context deadline exceeded");
}

// Without a registered account, token_ stays empty and Sign adds nothing. The Authenticate call
// itself is not signed.
Error Cluster::Authenticate(Clock::time_point deadline) {
  if (!account_) {
    return OkError();
  }
  etcdserverpb::AuthenticateRequest req;
  req.set_name(account_->user);
  req.set_password(account_->pass);
  etcdserverpb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  cc.set_deadline(SystemDeadline(deadline));
  auto status = etcdserverpb::Auth::NewStub(Channel())->Authenticate(&cc, req, &resp);
  if (!status.ok()) {
    return StatusError(status);
  }
  std::lock_guard<std::mutex> lock(mu_);
  token_ = resp.token();
  return OkError();
}

// Signed with the token just obtained; the Status reply carries the server version.
Error Cluster::CheckVersion(Clock::time_point deadline) {
  etcdserverpb::StatusRequest req;
  etcdserverpb::StatusResponse resp;
  grpc::ClientContext cc;
  cc.set_deadline(SystemDeadline(deadline));
  Sign(&cc);
  auto status = etcdserverpb::Maintenance::NewStub(Channel())->Status(&cc, req, &resp);
  if (!status.ok()) {
    return StatusError(status);
  }
  if (!VersionSupported(resp.version())) {
    return NewError("etcd cluster " + name_ + " runs version " + resp.version() + ", older than 3.2");
  }
  return OkError();
}

// Returns a copy under the lock because Monitor may replace channel_ at any time; a caller keeps
// using the channel it got.
std::shared_ptr<grpc::Channel> Cluster::Channel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_;
}

// The token goes in the "token" metadata entry; with no token, no entry is added.
void Cluster::Sign(grpc::ClientContext* cc) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!token_.empty()) {
    cc->AddMetadata("token", token_);
  }
}

// True only when an account exists, the server refused the token (UNAUTHENTICATED or an invalid
// auth token message) and a fresh Authenticate within kCallLimit succeeded. Authentication
// failures are logged, not returned.
bool Cluster::RefreshTokenAfter(const grpc::Status& status) {
  bool refused = status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
                 status.error_message().find("invalid auth token") != std::string::npos;
  if (!account_ || !refused) {
    return false;
  }
  if (Error err = Authenticate(Clock::now() + kCallLimit); !err.ok()) {
    logx::Error("etcd cluster " + name_ + ": authenticate: " + ErrorText(err));
    return false;
  }
  return true;
}

// Runs call at most twice under one overall deadline. The second attempt happens only after a
// refused token and a successful re-authentication, with the new token and the channel current at
// that moment. The last status is returned.
template <class Call>
grpc::Status Cluster::Signed(Clock::duration limit, const Call& call) {
  auto deadline = Clock::now() + limit;
  grpc::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A ClientContext cannot be reused across calls, so each attempt makes its own.
    grpc::ClientContext cc;
    cc.set_deadline(SystemDeadline(deadline));
    Sign(&cc);
    status = call(&cc, Channel());
    if (status.ok() || attempt > 0 || !RefreshTokenAfter(status)) {
      break;
    }
  }
  return status;
}

// Reads the range [prefix, PrefixEnd(prefix)), so "svc/" covers keys below "svc0". The revision
// comes from the response header, and values come back in the server's key order.
Result<Snapshot> Cluster::ReadPrefix(const std::string& prefix, Clock::duration limit) {
  etcdserverpb::RangeRequest req;
  req.set_key(prefix);
  req.set_range_end(PrefixEnd(prefix));
  etcdserverpb::RangeResponse resp;
  auto status = Signed(limit, [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::KV::NewStub(ch)->Range(cc, req, &resp);
  });
  if (!status.ok()) {
    return StatusError(status);
  }
  Snapshot snap;
  snap.revision = resp.header().revision();
  for (const auto& kv : resp.kvs()) {
    snap.kvs.emplace_back(kv.key(), kv.value());
  }
  return snap;
}

Error Cluster::Put(const std::string& key, const std::string& value, Clock::duration limit) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  etcdserverpb::PutResponse resp;
  auto status = Signed(limit, [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::KV::NewStub(ch)->Put(cc, req, &resp);
  });
  return status.ok() ? OkError() : StatusError(status);
}

// Deletes exactly this key: no range end is set.
Error Cluster::Delete(const std::string& key, Clock::duration limit) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  etcdserverpb::DeleteRangeResponse resp;
  auto status = Signed(limit, [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::KV::NewStub(ch)->DeleteRange(cc, req, &resp);
  });
  return status.ok() ? OkError() : StatusError(status);
}

// Monitor thread loop. Each pass reads channel_ and stopping_ under mu_. A failed state with
// several endpoints switches to the next one, at most once per kSwitchPause, and loops at once.
// READY after a failure resyncs every watcher. Otherwise it waits up to kStateWatchSpan for a
// state change, and once per kMembersEvery it refreshes the members.
void Cluster::Monitor() {
  bool failed = false;
  auto members_due = Clock::now() + kMembersEvery;
  // Starting at now means the first switch can come only after kSwitchPause.
  auto switched = Clock::now();
  while (true) {
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return;
      }
      ch = channel_;
    }
    auto state = ch->GetState(true);
    if (Failed(state)) {
      failed = true;
      std::lock_guard<std::mutex> lock(mu_);
      // With a single endpoint there is nothing to switch to; the same channel keeps retrying
      // while the loop waits on it.
      if (endpoints_.size() > 1 && Clock::now() - switched >= kSwitchPause) {
        current_ = (current_ + 1) % endpoints_.size();
        channel_ = NewChannel(endpoints_[current_]);
        switched = Clock::now();
        // The new channel is read on the next pass instead of waiting on the failed one.
        continue;
      }
    } else if (state == GRPC_CHANNEL_READY && failed) {
      failed = false;
      logx::Info("etcd cluster " + name_ + " is reachable again, renewing its watches");
      // watchers_mu_ is separate from mu_, so resyncing does not block calls that read the channel
      // or token.
      std::lock_guard<std::mutex> lock(watchers_mu_);
      for (auto& [key, watcher] : watchers_) {
        watcher->Resync();
      }
    }
    // The result is ignored: a timeout just starts the next pass, which rechecks stopping_.
    ch->WaitForStateChange(state, std::chrono::system_clock::now() + kStateWatchSpan);
    if (Clock::now() >= members_due) {
      RefreshMembers();
      members_due = Clock::now() + kMembersEvery;
    }
  }
}

// Replaces endpoints_ with every member's client URLs reduced to host:port. A failed call or an
// empty answer keeps the old list. current_ moves to the endpoint in use in the new list, or to 0
// if it is gone: old [a, b] using b, new [c, b, a] gives index 1. channel_ is not replaced here.
void Cluster::RefreshMembers() {
  etcdserverpb::MemberListRequest req;
  etcdserverpb::MemberListResponse resp;
  auto status = Signed(kCallLimit, [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::Cluster::NewStub(ch)->MemberList(cc, req, &resp);
  });
  if (!status.ok()) {
    logx::Error("etcd cluster " + name_ + ": member list: " + status.error_message());
    return;
  }
  std::vector<std::string> endpoints;
  for (const auto& m : resp.members()) {
    for (const auto& url : m.clienturls()) {
      endpoints.push_back(EndpointOfUrl(url));
    }
  }
  if (endpoints.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string now_using = endpoints_[current_];
  endpoints_ = std::move(endpoints);
  auto it = std::find(endpoints_.begin(), endpoints_.end(), now_using);
  current_ = it == endpoints_.end() ? 0 : static_cast<size_t>(it - endpoints_.begin());
}

// Holds a shared reference so the Cluster outlives its subscriptions; destruction removes this
// listener through Unsubscribe.
class ClusterSubscription : public Subscription {
 public:
  ClusterSubscription(std::shared_ptr<Cluster> cluster, std::string key, uint64_t id)
      : cluster_(std::move(cluster)), key_(std::move(key)), id_(id) {}
  ~ClusterSubscription() override { cluster_->Unsubscribe(key_, id_); }

 private:
  std::shared_ptr<Cluster> cluster_;
  std::string key_;
  uint64_t id_;
};

// The first subscriber of a key creates its KeyWatcher, and later ones join it. shared_from_this
// requires the Cluster to be owned by a shared_ptr, as Get's clusters are.
std::unique_ptr<Subscription> Cluster::Subscribe(const std::string& key, Listener listener) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(watchers_mu_);
    auto& slot = watchers_[key];
    if (!slot) {
      slot = std::make_shared<KeyWatcher>(this, key);
    }
    id = slot->AddListener(std::move(listener));
  }
  return std::make_unique<ClusterSubscription>(shared_from_this(), key, id);
}

// An unknown key is ignored. When RemoveListener returns true, the watcher leaves the map and its
// last reference is dropped after the lock is released.
void Cluster::Unsubscribe(const std::string& key, uint64_t id) {
  std::shared_ptr<KeyWatcher> last;
  {
    std::lock_guard<std::mutex> lock(watchers_mu_);
    auto it = watchers_.find(key);
    if (it == watchers_.end()) {
      return;
    }
    if (it->second->RemoveListener(id)) {
      last = std::move(it->second);
      watchers_.erase(it);
    }
  }
  // Joining the watch happens outside the lock: it may be mid-delivery.
  last.reset();
}

}  // namespace platform::discov::etcd
