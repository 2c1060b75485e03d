#include "platform/discov/names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/discov/resolvers.h"
#include "platform/rpc/client.h"
#include "platform/transport/test_peer.h"

namespace platform::discov {
namespace {

using testing::Eventually;
using testing::PingPeer;
using testing::WithDeadlineIn;

TEST(NativeTarget, ReadsTargetsTheWayGrpcDoes) {
  using Kind = NativeTarget::Kind;
  struct Case {
    std::string target;
    Kind kind;
    std::string host, port;
    std::set<std::string> addresses;
  };
  // An IP literal with a port is still the name kind. "localhost:8080" has a scheme gRPC does not
  // know, so the whole target is the name.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", Kind::kName, "127.0.0.1", "8080", {}},
      {"localhost:8080", Kind::kName, "localhost", "8080", {}},
      {"peers.ns.svc.cluster.local:9000", Kind::kName, "peers.ns.svc.cluster.local", "9000", {}},
      {"dns:///peers.ns:9000", Kind::kName, "peers.ns", "9000", {}},
      {"dns:peers.ns:9000", Kind::kName, "peers.ns", "9000", {}},
      {"dns:///peers.ns", Kind::kName, "peers.ns", "443", {}},
      {"[::1]:50051", Kind::kName, "::1", "50051", {}},
      {"dns:///[::1]", Kind::kName, "::1", "443", {}},
      {"::1", Kind::kName, "::1", "443", {}},
      {"ipv4:127.0.0.1:1,,127.0.0.2:2", Kind::kFixed, "", "", {"127.0.0.1:1", "127.0.0.2:2"}},
      {"ipv6:[::1]:1", Kind::kFixed, "", "", {"[::1]:1"}},
      {"unix:/run/peer.sock", Kind::kOpaque, "", "", {"unix:/run/peer.sock"}},
      {"dns://10.0.0.53/peers.ns:9000", Kind::kOpaque, "", "", {"dns://10.0.0.53/peers.ns:9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseNativeTarget(c.target);
    ASSERT_TRUE(t.ok()) << ErrorText(t.error());
    EXPECT_EQ(t.value().kind, c.kind);
    EXPECT_EQ(t.value().host, c.host);
    EXPECT_EQ(t.value().port, c.port);
    // The addresses are compared as sets, so the order of a fixed list does not matter.
    EXPECT_EQ(std::set<std::string>(t.value().addresses.begin(), t.value().addresses.end()), c.addresses);
  }
  // The bad targets are: no host, an empty list, only an empty entry, a non-digit port, an
  // unclosed bracket, and text after the closing bracket.
  for (const char* bad : {"dns:///:9000", "ipv4:", "ipv4:,", "peers.ns:http", "[::1:80", "[::1]x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseNativeTarget(bad).ok());
  }
}

// Names a test makes up, looked up here; every other name goes to the system.
class FakeNames {
 public:
  explicit FakeNames(std::chrono::milliseconds every, std::chrono::milliseconds soonest) {
    NameOptions options;
    // This runs on watcher threads while Set runs on the test thread, hence the lock. A name set
    // to an empty list fails like an unknown host rather than succeeding empty. Names never set go
    // to the system, so "localhost" still resolves.
    options.lookup = [this](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = names_.find(host);
      if (it == names_.end()) {
        return SystemLookup(host);
      }
      if (it->second.empty()) {
        return NewError("no such host " + host);
      }
      return it->second;
    };
    options.every = every;
    options.soonest = soonest;
    RegisterNameResolver(std::move(options));
  }
  // Later tests get the default lookup and intervals back.
  ~FakeNames() { RegisterNameResolver(NameOptions{}); }

  void Set(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard<std::mutex> lock(mu_);
    names_[host] = std::move(ips);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
};

std::shared_ptr<rpc::Client> NewClient(const std::string& target, bool non_block) {
  RpcClientConf conf;
  conf.Target = target;
  conf.NonBlock = non_block;
  conf.Middlewares.Breaker = false;
  InstallResolvers();
  auto cli = rpc::Client::New(conf);
  EXPECT_TRUE(cli.ok()) << target << ": " << ErrorText(cli.error());
  return cli.ok() ? cli.value() : nullptr;
}

// One Ping through the client's whole call path; the reply is the peer's address.
Result<std::string> Ping(const rpc::Client& cli) {
  testing::PingRequest req;
  testing::PingReply resp;
  // The callback builds a stub on whichever channel the client picked and starts the call on it.
  Error err = cli.Invoke(WithDeadlineIn(std::chrono::seconds(10)), "/platform.testing.Pinger/Ping", req, &resp,
                         [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch, rpc::CallDone done) {
                           auto stub = testing::Pinger::NewStub(ch);
                           rpc::StartUnary(stub->PrepareAsyncPing(cc, req, rpc::CallQueue()), &resp, done);
                         });
  if (!err.ok()) {
    return err;
  }
  return resp.pong();
}

// Counts replies per peer address. Failed calls are reported and left out of the counts.
std::map<std::string, int> Spread(const rpc::Client& cli, int calls) {
  std::map<std::string, int> seen;
  for (int i = 0; i < calls; ++i) {
    auto who = Ping(cli);
    EXPECT_TRUE(who.ok()) << ErrorText(who.error());
    if (who.ok()) {
      ++seen[who.value()];
    }
  }
  return seen;
}

TEST(NativeTargets, EveryFormConnectsBlockingAndNonBlocking) {
  PingPeer peer;
  const std::string port = std::to_string(peer.port());
  // The forms are an IP with a port, a fixed ipv4 list, a dns target with an empty authority, and
  // a localhost name. Each is tried with and without NonBlock.
  for (const std::string& target :
       {peer.address(), "ipv4:" + peer.address(), "dns:///" + peer.address(), "localhost:" + port}) {
    for (bool non_block : {false, true}) {
      SCOPED_TRACE(target + (non_block ? " NonBlock" : " blocking"));
      auto cli = NewClient(target, non_block);
      ASSERT_NE(cli, nullptr);
      auto who = Ping(*cli);
      ASSERT_TRUE(who.ok()) << ErrorText(who.error());
      EXPECT_EQ(who.value(), peer.address());
    }
  }
}

TEST(NativeTargets, CallsSpreadOverEveryAddressOfANameThatIsFollowed) {
  // Three peers on one port behind one name, as a headless service's pods.
  PingPeer a("127.0.0.2");
  // b and c bind a's port on other loopback addresses, so one name and one port reach all three.
  PingPeer b("127.0.0.3", a.port());
  PingPeer c("127.0.0.4", a.port());
  ASSERT_NE(b.port(), 0);
  ASSERT_NE(c.port(), 0);
  // Lookups every 200 ms, so name changes reach the client within a fraction of a second.
  FakeNames names(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
  // c stays out of the name, so it must receive nothing.
  names.Set("peers.test", {"127.0.0.2", "127.0.0.3"});

  auto cli = NewClient("dns:///peers.test:" + std::to_string(a.port()), false);
  ASSERT_NE(cli, nullptr);
  // The choice favours the faster peer but turns to one left unchosen for a
  // second, so both are seen within a few seconds.
  ASSERT_TRUE(Eventually([&] {
    Spread(*cli, 5);
    return a.calls() > 0 && b.calls() > 0;
  }));
  EXPECT_EQ(c.calls(), 0);

  // c joins and a leaves at once (a still serves: only the name tells).
  names.Set("peers.test", {"127.0.0.3", "127.0.0.4"});
  ASSERT_TRUE(Eventually([&] {
    Spread(*cli, 5);
    return c.calls() > 0;
  }));
  // The snapshot is taken once c has been seen, when the new list is in use. From then on b must
  // gain calls while a gains none.
  int a_before = a.calls(), b_before = b.calls();
  ASSERT_TRUE(Eventually([&] {
    Spread(*cli, 5);
    return b.calls() > b_before;
  }));
  EXPECT_EQ(a.calls(), a_before);
}

TEST(NativeTargets, AFailedConnectionHastensTheNextLookup) {
  PingPeer a("127.0.0.2");
  PingPeer b("127.0.0.3", a.port());
  ASSERT_NE(b.port(), 0);
  // Far longer than the test may wait: only the failure can bring b in.
  FakeNames names(std::chrono::minutes(10), std::chrono::milliseconds(100));
  names.Set("peers.test", {"127.0.0.2"});

  auto cli = NewClient("peers.test:" + std::to_string(a.port()), false);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(Spread(*cli, 5), (std::map<std::string, int>{{a.address(), 5}}));

  names.Set("peers.test", {"127.0.0.3"});
  // Stopping a makes its connection fail. Only the early lookup that this failure asks for can
  // find b in time.
  a.Stop();
  ASSERT_TRUE(Eventually(
      [&] {
        auto who = Ping(*cli);
        return who.ok() && who.value() == b.address();
      },
      std::chrono::seconds(10)));
}

TEST(NativeTargets, UnresolvableNameFailsCallsAtOnce) {
  // Both intervals far exceed the test, and the empty list makes every lookup fail. The watcher
  // therefore hands over the empty list after its first lookup.
  FakeNames names(std::chrono::minutes(10), std::chrono::minutes(10));
  names.Set("nowhere.test", {});
  auto cli = NewClient("dns:///nowhere.test:1", true);
  ASSERT_NE(cli, nullptr);
  auto start = Clock::now();
  auto who = Ping(*cli);
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(rpc::CodeOf(who.error()), rpc::kUnavailable) << ErrorText(who.error());
  // This is well under the call's 10-second deadline: the empty list fails the call as unavailable
  // instead of letting it wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace platform::discov
