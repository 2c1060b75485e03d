/*
 * Tests the etcd client and discovery against a live etcd named by ACTION_TEST_ETCD, skipped when
 * the variable is unset. Cases cover one client per cluster, prefix reads, and watches that reduce
 * values to distinct addresses capped at 32. Others cover etcd and discov targets resolved into
 * balanced connections, the start error for an unregistered key, recovery after a cut connection
 * and token authentication. Latest records what a listener last received, Relay is a cuttable TCP
 * proxy in front of etcd, and PrivateEtcd runs a separate etcd process. Keys get a random suffix
 * so runs on a shared server do not see each other's data.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <set>

#include "platform/discov/balancer.h"
#include "platform/discov/etcd_client.h"
#include "platform/discov/resolvers.h"
#include "platform/log/log.h"
#include "platform/rpc/client.h"
#include "platform/transport/etcd_settings.h"
#include "platform/transport/test_peer.h"

namespace platform::discov {
namespace {

using testing::Eventually;
using testing::PingPeer;
using testing::WithDeadlineIn;

// Deadline for the tests' own reads and writes.
constexpr auto kWrite = std::chrono::seconds(5);

// Two random_device draws make a per-run suffix under one test directory, so keys from other runs
// on the same server do not collide.
std::string Unique(const std::string& name) {
  std::random_device rd;
  return "discov-test/" + name + "-" + std::to_string(rd()) + std::to_string(rd());
}

// The latest address list a subscription delivered.
class Latest {
 public:
  // The listener is called from watch threads, so each field is updated under mu_. The list length
  // is kept apart from the set, so a repeated address shows as a set smaller than the count.
  etcd::Listener listener() {
    return [this](const std::vector<std::string>& addrs) {
      std::lock_guard<std::mutex> lock(mu_);
      latest_ = std::set<std::string>(addrs.begin(), addrs.end());
      size_ = addrs.size();
      ++deliveries_;
    };
  }
  // Waits until at least one delivery arrived and the last one equals want with no repeats; the
  // delivery count tells an empty delivery from none at all.
  bool Is(const std::set<std::string>& want) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return deliveries_ > 0 && latest_ == want && size_ == want.size();
    });
  }
  // Current state without waiting.
  std::pair<std::set<std::string>, size_t> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return {latest_, size_};
  }

 private:
  std::mutex mu_;
  std::set<std::string> latest_;
  size_t size_ = 0;
  int deliveries_ = 0;
};

class EtcdTest : public ::testing::Test {
 protected:
  // Every test gets the Cluster for the configured host; GTEST_SKIP in SetUp skips the test body.
  void SetUp() override {
    const char* host = std::getenv("ACTION_TEST_ETCD");
    if (!host || !*host) {
      GTEST_SKIP() << "ACTION_TEST_ETCD is not set";
    }
    host_ = host;
    auto c = etcd::Cluster::Get({host_});
    ASSERT_TRUE(c.ok()) << ErrorText(c.error());
    cluster_ = c.value();
  }

  // An ASSERT in a helper only returns from the helper, so the test goes on after a failed write.
  void Put(const std::string& key, const std::string& value) { ASSERT_TRUE(cluster_->Put(key, value, kWrite).ok()); }
  void Delete(const std::string& key) { ASSERT_TRUE(cluster_->Delete(key, kWrite).ok()); }

  std::string host_;
  std::shared_ptr<etcd::Cluster> cluster_;
};

// A second Get for the same host must return the same object. Reading key + "/" must return only
// the two keys under it: "x/c" after the key and the bare key itself fall outside that range.
TEST_F(EtcdTest, OneClientPerClusterReadsEveryKeyUnderThePrefix) {
  auto again = etcd::Cluster::Get({host_});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().get(), cluster_.get());

  std::string key = Unique("read");
  Put(key + "/a", "10.0.0.1:1");
  Put(key + "/b", "10.0.0.2:1");
  Put(key + "x/c", "10.0.0.3:1");
  Put(key, "10.0.0.4:1");
  auto snap = cluster_->ReadPrefix(key + "/", kWrite);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.error());
  EXPECT_GT(snap.value().revision, 0);
  using KV = std::pair<std::string, std::string>;
  // Results come in key order, so /a precedes /b.
  EXPECT_EQ(snap.value().kvs, (std::vector<KV>{{key + "/a", "10.0.0.1:1"}, {key + "/b", "10.0.0.2:1"}}));
}

// Values, not keys, are tracked: a value leaves the delivered set only when its last key is
// deleted or rewritten, and a key that merely starts with the same text is ignored.
TEST_F(EtcdTest, WatchFollowsPutsAndDeletesOfDistinctValues) {
  std::string key = Unique("watch");
  Put(key + "/1", "A:1");
  Put(key + "/2", "B:1");
  Latest latest;
  auto sub = cluster_->Subscribe(key, latest.listener());
  EXPECT_TRUE(latest.Is({"A:1", "B:1"}));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::set<std::string> want;
  };
  std::vector<Step> steps = {
      {"second key with the same value", [&] { Put(key + "/3", "A:1"); }, {"A:1", "B:1"}},
      {"delete while another key holds the value", [&] { Delete(key + "/1"); }, {"A:1", "B:1"}},
      {"delete of the last holder", [&] { Delete(key + "/3"); }, {"B:1"}},
      {"new value of an existing key replaces the old", [&] { Put(key + "/2", "C:1"); }, {"C:1"}},
      {"new key", [&] { Put(key + "/4", "D:1"); }, {"C:1", "D:1"}},
      {"key outside the prefix", [&] { Put(key + "-other/1", "E:1"); }, {"C:1", "D:1"}},
      {"everything withdrawn",
       [&] {
         Delete(key + "/2");
         Delete(key + "/4");
       },
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_TRUE(latest.Is(s.want));
  }

  // A second listener of the same key is served at once from the same watch.
  Put(key + "/5", "F:1");
  EXPECT_TRUE(latest.Is({"F:1"}));
  Latest second;
  // The second listener must receive the current set without any further write.
  auto sub2 = cluster_->Subscribe(key, second.listener());
  EXPECT_TRUE(second.Is({"F:1"}));
}

// Forty distinct addresses plus a duplicate of the first. Each delivery must hold exactly 32
// entries, all distinct and all registered. Each round's subscription is destroyed at the end of
// its iteration, so the next round starts a fresh watch and a fresh random draw.
TEST_F(EtcdTest, AtMost32DistinctAddressesChosenAtRandom) {
  std::string key = Unique("many");
  std::set<std::string> registered;
  for (int i = 0; i < 40; ++i) {
    std::string addr = "10.1.0." + std::to_string(i) + ":9000";
    registered.insert(addr);
    Put(key + "/" + std::to_string(i), addr);
  }
  Put(key + "/dup", "10.1.0.0:9000");
  std::set<std::set<std::string>> subsets;
  for (int round = 0; round < 4; ++round) {
    Latest latest;
    auto sub = cluster_->Subscribe(key, latest.listener());
    ASSERT_TRUE(Eventually([&] { return latest.Get().second > 0; }));
    auto [got, size] = latest.Get();
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(got.size(), 32u) << "no address twice";
    for (const auto& a : got) {
      EXPECT_TRUE(registered.count(a)) << a;
    }
    subsets.insert(got);
  }
  // Four draws of 32 out of 40 agreeing by chance: about one in 10^26.
  EXPECT_GT(subsets.size(), 1u);
}

// For both schemes, a resolved connection must become ready and reach both registered peers. Then
// one etcd connection must pick up a newly registered p3, and after p1 and p3 are deleted it must
// send calls only to p2.
TEST_F(EtcdTest, ResolvedTargetCallsTheRegisteredPeersAndFollowsThem) {
  InstallResolvers();
  PingPeer p1, p2, p3;
  std::string key = Unique("peers");
  Put(key + "/p1", p1.address());
  Put(key + "/p2", p2.address());
  for (const std::string scheme : {"etcd", "discov"}) {
    SCOPED_TRACE(scheme);
    auto conn = rpc::Resolve(scheme + "://" + host_ + "/" + key, grpc::ChannelArguments());
    ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
    ASSERT_TRUE(conn.value()->WaitForReady(Clock::now() + std::chrono::seconds(20)));
    std::set<std::string> reached;
    // Pings are repeated until both peers have answered, as a single call reaches only one.
    ASSERT_TRUE(Eventually([&] {
      auto who = testing::Ping(*conn.value(), WithDeadlineIn(std::chrono::seconds(10)));
      if (who.ok()) {
        reached.insert(who.value());
      }
      return reached.size() == 2;
    }));
    EXPECT_EQ(reached, (std::set<std::string>{p1.address(), p2.address()}));
  }

  auto conn = rpc::Resolve("etcd://" + host_ + "/" + key, grpc::ChannelArguments());
  ASSERT_TRUE(conn.ok());
  Put(key + "/p3", p3.address());
  EXPECT_TRUE(Eventually([&] {
    auto who = testing::Ping(*conn.value(), WithDeadlineIn(std::chrono::seconds(10)));
    return who.ok() && who.value() == p3.address();
  }));
  Delete(key + "/p1");
  Delete(key + "/p3");
  // Once the withdrawals arrive, every call lands on p2.
  ASSERT_TRUE(Eventually([&] {
    // Counters are read inside each attempt, so calls made before the deletions arrived do not
    // fail the check. Ten clean calls with no new call on p1 or p3 end the wait.
    int p1_before = p1.calls();
    int p3_before = p3.calls();
    for (int i = 0; i < 10; ++i) {
      auto who = testing::Ping(*conn.value(), WithDeadlineIn(std::chrono::seconds(10)));
      if (!who.ok()) {
        return false;
      }
    }
    return p1.calls() == p1_before && p3.calls() == p3_before;
  }));
}

// With nothing registered, client creation must fail with an error that repeats the target and
// names the service by the last path segment of the key.
TEST_F(EtcdTest, ClientStartFailsNamingTheKeyWhenNothingIsRegistered) {
  InstallResolvers();
  RpcClientConf conf;
  conf.Etcd.Hosts = {host_};
  conf.Etcd.Key = Unique("absent");
  auto cli = rpc::Client::New(conf);
  ASSERT_FALSE(cli.ok());
  std::string name = conf.Etcd.Key.substr(conf.Etcd.Key.rfind('/') + 1);
  EXPECT_EQ(ErrorText(cli.error()), "rpc dial: etcd://" + host_ + "/" + conf.Etcd.Key +
                                        ", error: context deadline exceeded, make sure rpc service \"" + name +
                                        "\" is already started");
}

TEST(EtcdCluster, UnreachableClusterIsRefused) {
  // An address with no listener must make Get fail with the dial deadline error instead of
  // returning a client.
  auto c = etcd::Cluster::Get({testing::ClosedAddress()});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(ErrorText(c.error()).find("context deadline exceeded"), std::string::npos) << ErrorText(c.error());
}

TEST(EtcdHelpers, PrefixEndVersionAndUrls) {
  // In ASCII '0' follows '/', so "svc/" ends at "svc0". A trailing 0xff is dropped and the byte
  // before it incremented; an all-0xff prefix gives a single zero byte.
  EXPECT_EQ(etcd::PrefixEnd("svc/"), "svc0");
  EXPECT_EQ(etcd::PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(etcd::PrefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
  for (auto [v, ok] : std::vector<std::pair<std::string, bool>>{
           {"3.4.23", true}, {"3.2.0", true}, {"3.1.20", false}, {"2.3.8", false}, {"4.0.0", true}, {"", false}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(etcd::VersionSupported(v), ok);
  }
  EXPECT_EQ(etcd::EndpointOfUrl("http://10.0.0.1:2379"), "10.0.0.1:2379");
  EXPECT_EQ(etcd::EndpointOfUrl("https://etcd-0.etcd:2379/"), "etcd-0.etcd:2379");
  EXPECT_EQ(etcd::EndpointOfUrl("10.0.0.1:2379"), "10.0.0.1:2379");
}

// A TCP relay to etcd that can be cut and restored on the same port.
class Relay {
 public:
  explicit Relay(std::string target_port) : target_port_(std::stoi(target_port)) { Listen(0); }
  ~Relay() { Cut(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Shuts down the listener and every relayed socket under the lock, so blocked accept, poll and
  // read calls return. The threads are joined outside the lock because Accept takes mu_ and could
  // otherwise block the join forever. A second Cut returns at once.
  void Cut() {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cut_) {
        return;
      }
      cut_ = true;
      ::shutdown(listener_, SHUT_RDWR);
      for (int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
      // Once cut_ is set under the lock, Accept adds no more threads, so the swapped list is
      // complete.
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      t.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) {
      ::close(fd);
    }
    fds_.clear();
    ::close(listener_);
  }

  // Listens again on the same port, so clients holding the relay address reconnect unchanged;
  // SO_REUSEADDR lets the rebind succeed.
  void Restore() { Listen(port_); }

 private:
  // Port 0 picks a free port, which port_ then records. cut_ is cleared before the accept thread
  // starts, so new connections are relayed.
  void Listen(int port) {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = false;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this, fd = listener_] { Accept(fd); });
  }

  // Each accepted client gets its own connection to etcd and a pump thread. The connect runs under
  // mu_, so Cut cannot slip between the cut_ check and the recording of descriptors. A cut relay
  // or a refused connect drops the client. accept fails once Cut shuts down the listener, which
  // ends the thread.
  void Accept(int listener) {
    while (true) {
      int in = ::accept(listener, nullptr, nullptr);
      if (in < 0) {
        return;
      }
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_port_));
      std::lock_guard<std::mutex> lock(mu_);
      if (cut_ || ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      fds_.push_back(in);
      fds_.push_back(out);
      threads_.emplace_back([in, out] { Pump(in, out); });
    }
  }

  // Copies bytes both ways until either side closes or fails, or a send is short, then shuts down
  // both sockets so the client and etcd both see the connection end.
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (::poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) {
          continue;
        }
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // The other side may already be cut: a write must fail, not raise
        // SIGPIPE in the test process.
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  int target_port_;
  int port_ = 0;
  std::mutex mu_;
  bool cut_ = false;
  int listener_ = -1;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
};

// A client that reaches etcd through the relay is a separate Cluster, as its host set differs.
// With the relay cut, B:1 is written through the direct client. The test waits for the watch's
// error log, restores the relay, and the subscription must then hold both values.
TEST_F(EtcdTest, WatchRecoversWhenTheClusterIsReachableAgain) {
  // Captures log lines so the test can find the watch's error.
  logx::SetUpForTest();
  Relay relay(host_.substr(host_.rfind(':') + 1));
  auto via = etcd::Cluster::Get({relay.address()});
  ASSERT_TRUE(via.ok()) << ErrorText(via.error());

  std::string key = Unique("recover");
  Put(key + "/a", "A:1");
  Latest latest;
  auto sub = via.value()->Subscribe(key, latest.listener());
  ASSERT_TRUE(latest.Is({"A:1"}));

  relay.Cut();
  Put(key + "/b", "B:1");
  std::vector<std::string> lines;
  EXPECT_TRUE(Eventually([&] {
    for (auto& l : logx::TakeCapturedForTest()) {
      lines.push_back(std::move(l));
    }
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("etcd monitor chan error: ") != std::string::npos; });
  }));
  // The first error is the broken stream's own status, not one of our making.
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("etcd monitor chan error: ") != std::string::npos;
  });
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(first->find("CANCELLED"), std::string::npos) << *first;
  relay.Restore();
  EXPECT_TRUE(latest.Is({"A:1", "B:1"}));
}

// An etcd of the test's own, for settings that must not touch the shared
// server (authentication).
class PrivateEtcd {
 public:
  // The directory is named by process id. ClosedAddress supplies two loopback addresses with no
  // listener, which the child etcd then takes for clients and peers as a single-member cluster. If
  // exec fails, the child exits with 127 at once instead of running the test process's code.
  PrivateEtcd() : dir_(std::filesystem::temp_directory_path() / ("discov-etcd-" + std::to_string(::getpid()))) {
    std::string client = testing::ClosedAddress();
    std::string peer = testing::ClosedAddress();
    endpoint_ = client;
    std::filesystem::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string data = (dir_ / "data").string();
      std::string log = (dir_ / "log").string();
      std::string curl = "http://" + client;
      std::string purl = "http://" + peer;
      std::string cluster = "t=" + purl;
      ::execlp("etcd", "etcd", "--name", "t", "--data-dir", data.c_str(), "--logger=zap", "--log-outputs", log.c_str(),
               "--listen-client-urls", curl.c_str(), "--advertise-client-urls", curl.c_str(), "--listen-peer-urls",
               purl.c_str(), "--initial-advertise-peer-urls", purl.c_str(), "--initial-cluster", cluster.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Stops the child with SIGTERM and reaps it before removing its data.
  ~PrivateEtcd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& endpoint() const { return endpoint_; }
  // Runs etcdctl against this server with output discarded; true only on exit status zero. user is
  // given as name:password.
  bool Ctl(const std::string& args, const std::string& user = "") const {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint_ + (user.empty() ? "" : " --user=" + user) + " " +
                      args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  std::filesystem::path dir_;
  std::string endpoint_;
  pid_t pid_ = -1;
};

// Needs etcd and etcdctl on PATH. Auth is enabled on a private server. A wrong password must make
// Get fail with an authentication error that does not contain the password; the right one must let
// reads and watches through. Get keeps only successful clients, so the second Get dials again with
// the new account.
TEST_F(EtcdTest, AccountTokenSignsReadsAndWatches) {
  if (std::system("command -v etcd etcdctl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "etcd binaries are not installed";
  }
  PrivateEtcd server;
  // Polls until the child etcd answers.
  ASSERT_TRUE(Eventually([&] { return server.Ctl("endpoint health"); }));
  ASSERT_TRUE(server.Ctl("user add root:s3cret-pw"));
  ASSERT_TRUE(server.Ctl("user grant-role root root"));
  ASSERT_TRUE(server.Ctl("auth enable"));
  ASSERT_TRUE(server.Ctl("put svc/a A:1", "root:s3cret-pw"));

  // Registers the account the Cluster constructor looks up for these hosts.
  rpc::etcd::RegisterAccount({server.endpoint()}, "root", "not-the-pw");
  auto refused = etcd::Cluster::Get({server.endpoint()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(ErrorText(refused.error()).find("authentication failed"), std::string::npos) << ErrorText(refused.error());
  EXPECT_EQ(ErrorText(refused.error()).find("not-the-pw"), std::string::npos);

  rpc::etcd::RegisterAccount({server.endpoint()}, "root", "s3cret-pw");
  auto c = etcd::Cluster::Get({server.endpoint()});
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  auto snap = c.value()->ReadPrefix("svc/", kWrite);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.error());
  ASSERT_EQ(snap.value().kvs.size(), 1u);
  EXPECT_EQ(snap.value().kvs[0].second, "A:1");

  Latest latest;
  // The watch must carry the token too: the put of B:1 made after subscribing has to reach the
  // listener.
  auto sub = c.value()->Subscribe("svc", latest.listener());
  EXPECT_TRUE(latest.Is({"A:1"}));
  ASSERT_TRUE(server.Ctl("put svc/b B:1", "root:s3cret-pw"));
  EXPECT_TRUE(latest.Is({"A:1", "B:1"}));
}

}  // namespace
}  // namespace platform::discov
