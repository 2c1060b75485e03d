/*
 * Tests Kubernetes discovery: target parsing, Endpoints JSON parsing, and EndpointsWatcher against
 * FakeApi. FakeApi is a loopback HTTP server that serves one Endpoints object, checks a bearer
 * token and streams the watch events a test pushes. K8sTest writes the token file and points
 * ApiOptions at FakeApi. Latest records what the watcher hands over, so tests can wait for an
 * expected set. The last test registers the resolver and checks that a resolved k8s target reaches
 * two peers.
 */
#include "platform/discov/k8s.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>

#include "platform/core/test_ports.h"
#include "platform/discov/resolvers.h"
#include "platform/transport/test_peer.h"

namespace platform::discov {
namespace {

using testing::Eventually;

// Builds one subset holding every ip with a single port named "grpc". rv becomes
// metadata.resourceVersion, which the watcher sends back on its next watch.
std::string EndpointsJson(const std::string& rv, const std::vector<std::string>& ips, int port) {
  std::string addrs;
  for (const auto& ip : ips) {
    addrs += std::string(addrs.empty() ? "" : ",") + R"({"ip":")" + ip + R"("})";
  }
  return R"({"kind":"Endpoints","metadata":{"name":"svc","resourceVersion":")" + rv +
         R"("},"subsets":[{"addresses":[)" + addrs + R"(],"ports":[{"name":"grpc","port":)" + std::to_string(port) +
         "}]}]}";
}

// A stand-in for the API server: answers reads of one Endpoints object and
// streams watch events pushed by the test, over plain HTTP/1.1.
class FakeApi {
 public:
  explicit FakeApi(std::string token) : token_(std::move(token)) {
    int port = 0;
    fd_ = platform::testing::ListenOnLoopback(&port);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeApi() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    // Joined only after the acceptor, so no handler thread can be added while this loop runs.
    for (auto& t : handlers_) {
      t.join();
    }
    ::close(fd_);
  }

  const std::string& url() const { return url_; }

  void SetObject(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    object_ = std::move(json);
  }
  void Push(const std::string& type, const std::string& object) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each event is one JSON line ending in '\n', the framing the watcher splits on.
    events_.push_back(R"({"type":")" + type + R"(","object":)" + object + "}\n");
    cv_.notify_all();
  }
  // Ends every open watch as the server does at its time-out.
  void EndWatches() {
    std::lock_guard<std::mutex> lock(mu_);
    // A counter rather than a flag: each watch loop remembers the value it started with, so every
    // watch open now ends and later watches are unaffected.
    ++ended_;
    cv_.notify_all();
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  int Watching() {
    std::lock_guard<std::mutex> lock(mu_);
    return watching_;
  }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      handlers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }

  // A client that hung up must not raise SIGPIPE in the test process.
  static void Send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      req.append(buf, static_cast<size_t>(n));
    }
    // The path sits between "GET " and the next space of the request line.
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::unique_lock<std::mutex> lock(mu_);
    paths_.push_back(path);
    // Only the exact token matches, so the file's trailing newline must have been trimmed.
    // Anything else gets a 401 and the connection closes.
    if (req.find("Authorization: Bearer " + token_ + "\r\n") == std::string::npos) {
      Send(c, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (path.find("watch=true") == std::string::npos) {
      Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(object_.size()) +
                  "\r\nConnection: close\r\n\r\n" + object_);
      return;
    }
    // Chunked encoding with no Content-Length keeps the response open. Each event goes out as one
    // hex-sized chunk, and "0\r\n\r\n" ends the response.
    Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    ++watching_;
    // Only events pushed after this watch opened are sent, so a test must wait for Watching()
    // before pushing.
    size_t sent = events_.size();
    int ended = ended_;
    while (true) {
      // cv_.wait releases mu_ while idle, so Push, SetObject and the other handlers can run.
      cv_.wait(lock, [&] { return closing_ || ended_ != ended || events_.size() > sent; });
      if (closing_ || ended_ != ended) {
        break;
      }
      for (; sent < events_.size(); ++sent) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", events_[sent].size());
        Send(c, size + events_[sent] + "\r\n");
      }
    }
    --watching_;
    Send(c, "0\r\n\r\n");
  }

  const std::string token_;
  int fd_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::list<std::thread> handlers_;
  std::string object_ = "{}";
  std::vector<std::string> events_;
  int ended_ = 0;
  int watching_ = 0;
  std::vector<std::string> paths_;
};

class K8sTest : public ::testing::Test {
 protected:
  // The pid keeps the directories of parallel test processes apart. The token ends in a newline,
  // as real token files do.
  K8sTest() : api_("test-token") {
    dir_ = std::filesystem::temp_directory_path() / ("discov-k8s-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "token") << "test-token\n";
    options_.base_url = api_.url();
    options_.token_file = (dir_ / "token").string();
  }
  ~K8sTest() override { std::filesystem::remove_all(dir_); }

  FakeApi api_;
  std::filesystem::path dir_;
  k8s::ApiOptions options_;
};

// The latest address list handed over.
struct Latest {
  std::mutex mu;
  std::set<std::string> addrs;
  // deliveries tells an empty hand-over from none at all, so Is({}) waits for an actual empty
  // list.
  int deliveries = 0;
  k8s::Listener listener() {
    return [this](const std::vector<std::string>& a) {
      std::lock_guard<std::mutex> lock(mu);
      addrs = std::set<std::string>(a.begin(), a.end());
      ++deliveries;
    };
  }
  bool Is(const std::set<std::string>& want) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return deliveries > 0 && addrs == want;
    });
  }
};

TEST(K8sTarget, NamespaceServiceAndPort) {
  struct Case {
    std::string target;
    std::string ns, service;
    int port;
    bool ok;
  };
  // Covers a default namespace from an empty authority, an absent port, a named port, a port past
  // the range, and a missing service.
  for (const Case& c : std::vector<Case>{
           {"k8s://prod/action-rpc:8080", "prod", "action-rpc", 8080, true},
           {"k8s:///action-rpc:8080", "default", "action-rpc", 8080, true},
           {"k8s://prod/action-rpc", "prod", "action-rpc", 0, true},
           {"k8s://prod/action-rpc:http", "", "", 0, false},
           {"k8s://prod/action-rpc:70000", "", "", 0, false},
           {"k8s://prod/", "", "", 0, false},
       }) {
    SCOPED_TRACE(c.target);
    auto t = k8s::ParseServiceTarget(rpc::ParseTarget(c.target));
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.value().ns, c.ns);
      EXPECT_EQ(t.value().service, c.service);
      EXPECT_EQ(t.value().port, c.port);
    }
  }
}

TEST(K8sEndpoints, AddressesTakeTheTargetPortOrTheFirstSubsetPort) {
  std::string json = R"({"metadata":{"resourceVersion":"77"},"subsets":[
      {"addresses":[{"ip":"10.0.0.1"},{"ip":"fd00::2"}],"notReadyAddresses":[{"ip":"10.0.0.9"}],
       "ports":[{"port":7000},{"port":7001}]},
      {"addresses":[{"ip":"10.0.0.3"}],"ports":[{"port":8000}]}]})";
  auto own = k8s::ParseEndpoints(json, 0);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().resource_version, "77");
  EXPECT_EQ(own.value().addresses, (std::vector<std::string>{"10.0.0.1:7000", "[fd00::2]:7000", "10.0.0.3:7000"}));
  auto given = k8s::ParseEndpoints(json, 9000);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given.value().addresses, (std::vector<std::string>{"10.0.0.1:9000", "[fd00::2]:9000", "10.0.0.3:9000"}));

  auto empty = k8s::ParseEndpoints(R"({"metadata":{"resourceVersion":"5"}})", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().addresses.empty());
  EXPECT_FALSE(k8s::ParseEndpoints("not json", 0).ok());
}

TEST_F(K8sTest, WatcherReadsWatchesAndReadsAgainWhenTheWatchEnds) {
  api_.SetObject(EndpointsJson("100", {"10.0.0.1", "10.0.0.2"}, 7000));
  Latest latest;
  // Target port 9000 overrides the 7000 in the object.
  k8s::EndpointsWatcher watcher(options_, {"prod", "svc", 9000}, latest.listener());
  EXPECT_TRUE(latest.Is({"10.0.0.1:9000", "10.0.0.2:9000"}));
  // FakeApi does not replay earlier events, so the watch must be open before any Push.
  ASSERT_TRUE(Eventually([&] { return api_.Watching() == 1; }));

  struct Step {
    const char* type;
    std::vector<std::string> ips;
    std::set<std::string> want;
  };
  // The steps grow, shrink, delete and re-add. DELETED hands over an empty list whatever the
  // object holds.
  for (const Step& s : std::vector<Step>{
           {"MODIFIED", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9000"}},
           {"MODIFIED", {"10.0.0.3"}, {"10.0.0.3:9000"}},
           {"DELETED", {"10.0.0.3"}, {}},
           {"ADDED", {"10.0.0.4"}, {"10.0.0.4:9000"}}}) {
    SCOPED_TRACE(std::string(s.type) + " " + std::to_string(s.ips.size()));
    api_.Push(s.type, EndpointsJson("101", s.ips, 7000));
    EXPECT_TRUE(latest.Is(s.want));
  }

  api_.SetObject(EndpointsJson("200", {"10.0.0.5"}, 7000));
  // Ending the watch makes the watcher list again. It picks up the object set above, with version
  // 200, and opens a second watch from that version.
  api_.EndWatches();
  EXPECT_TRUE(latest.Is({"10.0.0.5:9000"}));
  ASSERT_TRUE(Eventually([&] { return api_.Watching() == 1; }));

  auto paths = api_.Paths();
  std::vector<std::string> watches;
  for (const auto& p : paths) {
    if (p.find("watch=true") != std::string::npos) {
      watches.push_back(p);
    } else {
      EXPECT_EQ(p, "/api/v1/namespaces/prod/endpoints/svc");
    }
  }
  // One watch before EndWatches and one after. The first carries resourceVersion 100 from the
  // first list and timeoutSeconds 300 from the default resync.
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[0],
            "/api/v1/namespaces/prod/endpoints?watch=true&fieldSelector=metadata.name%3Dsvc&timeoutSeconds=300"
            "&resourceVersion=100");
  EXPECT_NE(watches[1].find("&resourceVersion=200"), std::string::npos);
}

TEST_F(K8sTest, RefusedTokenIsRetriedUntilTheServerAccepts) {
  std::ofstream(dir_ / "token") << "stale-token\n";
  api_.SetObject(EndpointsJson("1", {"10.0.0.1"}, 7000));
  Latest latest;
  k8s::EndpointsWatcher watcher(options_, {"default", "svc", 0}, latest.listener());
  // Two requests, both refused, show that the watcher retries after a 401 without handing anything
  // over.
  ASSERT_TRUE(Eventually([&] { return api_.Paths().size() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(latest.mu);
    EXPECT_EQ(latest.deliveries, 0);
  }
  // The token file is read again before every request.
  std::ofstream(dir_ / "token") << "test-token\n";
  // The target has port 0, so 7000 comes from the object.
  EXPECT_TRUE(latest.Is({"10.0.0.1:7000"}));
}

TEST_F(K8sTest, ResolvedTargetCallsEveryEndpoint) {
  testing::PingPeer p1("127.0.0.1");
  // p2 shares p1's port because the Endpoints object here carries a single port for all its ips.
  testing::PingPeer p2("127.0.0.2", p1.port());
  ASSERT_EQ(p2.port(), p1.port());
  api_.SetObject(EndpointsJson("1", {"127.0.0.1", "127.0.0.2"}, p1.port()));
  RegisterK8sResolver([this]() -> Result<k8s::ApiOptions> { return options_; });

  auto conn = rpc::Resolve("k8s://prod/svc", grpc::ChannelArguments());
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
  std::set<std::string> reached;
  // Pings repeat until both peers have answered, since a single call reaches only one of them.
  EXPECT_TRUE(Eventually([&] {
    auto who = testing::Ping(*conn.value(), testing::WithDeadlineIn(std::chrono::seconds(10)));
    if (who.ok()) {
      reached.insert(who.value());
    }
    return reached.size() == 2;
  }));
  EXPECT_EQ(reached, (std::set<std::string>{p1.address(), p2.address()}));
}

}  // namespace
}  // namespace platform::discov
