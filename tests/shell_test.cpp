// The service binary as an operator meets it: command line, configuration
// errors, start-up failures, serving and the orderly stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "cmd/action/rpc/action/scripted_peer.h"
#include "platform/core/test_ports.h"
#include "platform/trace/test_http_receiver.h"
#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

// A peer that accepts connections but never speaks: an RPC-backed request
// sent to the service stays in flight until its deadline.
class SilentPeer {
 public:
  SilentPeer() : fd_(platform::testing::ListenOnLoopback(&port_)) {}
  ~SilentPeer() { ::close(fd_); }
  // Configuration keys: a request timeout and an RPC deadline long enough to
  // keep the request in flight past the forced end of the drain.
  std::string Rpc() const {
    return "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" + std::to_string(port_) +
           "\n  NonBlock: true\n  Timeout: 8000\n";
  }

 private:
  int fd_;
  int port_;
};

class ShellTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = th::MakeTempDir("action-shell"); }

  std::string Config(int64_t port, const std::string& extra = "", const std::string& rpc = "") const {
    return "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
           "\nMysql:\n  DataSource: root:secret-pw@tcp(127.0.0.1:1)/action\nCacheRedis: []\n"
           "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  TovuTokenExpire: 1\n" +
           (rpc.empty() ? "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:1\n  NonBlock: true\n" : rpc) + extra;
  }

  // Starts the service with a request in flight that waits for `peer` (sent
  // by `*client`), so that SIGTERM keeps it draining.
  std::unique_ptr<th::Process> StartWithHeldRequest(const SilentPeer& peer, std::thread* client) {
    int port = th::FreePort();
    th::WriteFile(dir_ + "/c.yaml", Config(port, "Timeout: 10000\n", peer.Rpc()));
    auto p = std::make_unique<th::Process>(std::vector<std::string>{th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    EXPECT_TRUE(th::WaitForPort(port, 10s)) << p->Stderr();
    *client = std::thread([port] {
      th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/get-actions-by-ip", R"({"ip":"1.2.3.4"})",
               {"Content-Type: application/json"}, 9000);
    });
    std::this_thread::sleep_for(300ms);
    return p;
  }

  std::string dir_;
};

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Whether the process has a handler for `sig` (its SigCgt mask).
bool Catches(pid_t pid, int sig) {
  std::string status = th::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Names of the files in `dir` that contain `part`.
std::vector<std::string> FilesWith(const std::string& dir, const std::string& part) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).find(part) != std::string::npos) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

TEST_F(ShellTest, CommandLineHelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-f"}, 2, "flag needs an argument: -f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {th::ServiceBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    th::Process p(argv, dir_);
    ASSERT_EQ(p.Wait(10s), c.exit_code);
    std::string err = p.Stderr();
    EXPECT_EQ(err.rfind(c.first_line, 0), 0u) << err;
    EXPECT_NE(err.find("  -f string\n    \tthe config file (default \"etc/action-api.yaml\")\n"), std::string::npos);
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(ShellTest, ConfigErrorsEndWithDatePrefixedLineAndStatus1) {
  struct Case {
    std::string file;
    std::string content;
    std::string reason;
  } cases[] = {
      {"", "", "error: config file etc/action-api.yaml, open etc/action-api.yaml: no such file or directory"},
      {"c.conf", "Name: x\n", "error: config file c.conf, unrecognized file type: c.conf"},
      {"c.yaml", "Port: 8888\n", "error: config file c.yaml, field \"Name\" is not set"},
      {"c.yaml", Config(1).substr(0, Config(1).find("CacheRedis")),
       "error: config file c.yaml, type mismatch for field \"CacheRedis\""},
      {"c.yaml", Config(1, "Mode: prod\n"),
       "error: config file c.yaml, error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      {"c.yaml", Config(1, "CpuThreshold: 1001\n"), "error: config file c.yaml, wrong number range setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> argv = {th::ServiceBinary()};
    if (!c.file.empty()) {
      th::WriteFile(dir_ + "/" + c.file, c.content);
      argv.push_back("-f");
      argv.push_back(c.file);
    }
    th::Process p(argv, dir_);
    ASSERT_EQ(p.Wait(10s), 1);
    std::string err = p.Stderr();
    EXPECT_TRUE(std::regex_search(err, kDatePrefix)) << err;
    EXPECT_NE(err.find(c.reason + "\n"), std::string::npos) << err;
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(err.find("secret-pw"), std::string::npos);
  }
}

TEST_F(ShellTest, NoRpcTargetIsFatalAfterLoggerSetUp) {
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port, "", "ActionRpc:\n  NonBlock: true\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_EQ(p.Wait(10s), 1);
  std::string err = p.Stderr();
  EXPECT_TRUE(std::regex_search(err, kDatePrefix)) << err;
  EXPECT_NE(err.find("empty etcd hosts"), std::string::npos) << err;
  EXPECT_NE(err.find("\"level\":\"fatal\""), std::string::npos) << err;
  EXPECT_EQ(p.Stdout().find("Starting server"), std::string::npos);
}

TEST_F(ShellTest, ServesNotFoundAndStopsOnSigterm) {
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  EXPECT_EQ(p.Stdout().find("Starting server at 127.0.0.1:" + std::to_string(port) + "...\n"), 0u) << p.Stdout();

  auto r = th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");

  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(p.Stdout().find("Got signal SIGTERM, shutting down..."), std::string::npos);
}

// Start-up waits for a ready connection to the Action peer, so starting at
// all shows that the target reached the peer.
TEST_F(ShellTest, StartsAgainstAPeerNamedInEveryTargetForm) {
  int peer_port = th::FreePort();
  th::Process peer(
      {th::BinDir() + "/tools/actionpeer/actionpeer", "--listen", "127.0.0.1:" + std::to_string(peer_port)}, dir_);
  ASSERT_TRUE(th::WaitForPort(peer_port, 10s)) << peer.Stderr();
  const std::string address = "127.0.0.1:" + std::to_string(peer_port);
  for (const std::string& target :
       {address, "ipv4:" + address, "dns:///" + address, "localhost:" + std::to_string(peer_port)}) {
    SCOPED_TRACE(target);
    int port = th::FreePort();
    th::WriteFile(dir_ + "/c.yaml", Config(port, "", "ActionRpc:\n  Target: \"" + target + "\"\n"));
    th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5s), 0);
  }
  peer.Signal(SIGTERM);
}

// The trace context that answers and Action calls carry under each tracing
// switch. Without a tracer (switched off, or its exporter could not be made)
// only the caller's context travels on, unchanged, and none when none came;
// with one, an RPC call has a span of its own only when its trace switch is on.
TEST_F(ShellTest, TraceContextOfAnswersAndRpcCallsFollowsTheSwitches) {
  actionclient::testing::ScriptedPeer peer;
  const std::string incoming = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string same_trace = incoming.substr(0, 36);
  struct Case {
    std::string name, telemetry;
    bool rpc_trace, tracer;
  } cases[] = {
      {"telemetry disabled", "Telemetry:\n  Disabled: true\n", true, false},
      {"exporter cannot be made", "Telemetry:\n  Batcher: file\n  Endpoint: " + dir_ + "/missing/spans.json\n", true,
       false},
      {"tracing on", "Telemetry:\n  Name: t\n", true, true},
      {"rpc trace off", "Telemetry:\n  Name: t\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = th::FreePort();
    th::WriteFile(dir_ + "/c.yaml",
                  Config(port, c.telemetry,
                         "ActionRpc:\n  Endpoints:\n    - " + peer.Address() +
                             "\n  Middlewares:\n    Trace: " + (c.rpc_trace ? "true" : "false") + "\n"));
    th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
    if (c.name == "exporter cannot be made") {
      EXPECT_TRUE(p.WaitForOutput("file exporter endpoint error", 5s)) << p.Stdout();
    }
    for (bool with_context : {true, false}) {
      SCOPED_TRACE(with_context ? "context came" : "no context");
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (with_context) {
        headers.push_back("traceparent: " + incoming);
        headers.push_back("baggage: user=bob");
      }
      auto r = th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/get-actions-by-ip", R"({"ip":"1.2.3.4"})",
                        headers);
      ASSERT_EQ(r.status, 200) << r.error << r.body;
      ASSERT_FALSE(peer.Calls().empty());
      auto metadata = peer.Calls().back().metadata;
      auto sent = [&metadata](const std::string& key) {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::string() : it->second;
      };
      std::string answered = r.headers.count("traceparent") ? r.headers["traceparent"] : "";
      EXPECT_EQ(r.headers.count("baggage") ? r.headers["baggage"] : "", with_context ? "user=bob" : "");
      EXPECT_EQ(sent("baggage"), with_context ? "user=bob" : "");
      if (!c.tracer) {
        EXPECT_EQ(answered, with_context ? incoming : "");
        EXPECT_EQ(sent("traceparent"), with_context ? incoming : "");
        continue;
      }
      ASSERT_EQ(answered.size(), incoming.size()) << answered;
      if (with_context) {
        EXPECT_EQ(answered.substr(0, 36), same_trace);
        EXPECT_NE(answered, incoming);
      }
      EXPECT_EQ(sent("traceparent").substr(0, 36), answered.substr(0, 36));
      EXPECT_EQ(sent("traceparent") == answered, !c.rpc_trace) << sent("traceparent");
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5s), 0);
  }
}

// The HTTP client and the CPU profiler are opened when the Kubernetes resolver,
// an HTTP trace exporter or a profile first needs them; a service with none of
// them configured must not pay for loading them (and their dependencies).
TEST_F(ShellTest, ServingWithoutThoseFeaturesMapsNoHttpClientOrProfiler) {
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  EXPECT_EQ(th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/from/you").status, 200);
  std::string maps = th::ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
  ASSERT_NE(maps.find("libgrpc"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl"), std::string::npos);
  EXPECT_EQ(maps.find("libprofiler"), std::string::npos);
  EXPECT_EQ(maps.find("libgnutls"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

// Outside sanitizer builds the service allocates through jemalloc, and its
// heap page reports jemalloc's figures (glibc's would be all but empty).
TEST_F(ShellTest, AllocatesThroughJemallocAndReportsItsHeap) {
#if !ACTION_ON_JEMALLOC
  GTEST_SKIP() << "sanitizer build: the sanitizer's allocator";
#endif
  int port = th::FreePort();
  int dev_port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml",
                Config(port, "DevServer:\n  Host: 127.0.0.1\n  Port: " + std::to_string(dev_port) + "\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  ASSERT_TRUE(th::WaitForPort(dev_port, 10s)) << p.Stderr();
  std::string maps = th::ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
  EXPECT_NE(maps.find("libjemalloc"), std::string::npos);
  auto heap = th::Http("GET", "http://127.0.0.1:" + std::to_string(dev_port) + "/debug/pprof/heap");
  ASSERT_EQ(heap.status, 200) << heap.body;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(heap.body, m, std::regex(R"(arena_bytes (\d+)\nmmapped_bytes 0\nin_use_bytes (\d+)\n)")))
      << heap.body;
  // Serving, the service holds hundreds of kilobytes (configuration, channels,
  // buffers); glibc's figures in a process on jemalloc would be about zero.
  EXPECT_GT(std::stoull(m[2]), 256u << 10) << heap.body;
  EXPECT_GE(std::stoull(m[1]), std::stoull(m[2])) << heap.body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

TEST_F(ShellTest, PortInUseExits2AfterStartLine) {
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port));
  th::Process first({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << first.Stderr();
  th::Process second({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_EQ(second.Wait(10s), 2) << second.Stderr();
  EXPECT_NE(second.Stdout().find("Starting server at"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(5s), 0);
}

// The dump and profile names in TMPDIR are guessable (program, pid, time to
// the second): links planted there for the coming seconds must not redirect
// the writes, and the service goes on.
TEST_F(ShellTest, SignalDumpsNeverWriteThroughPlantedLinks) {
  const std::string tmp = dir_ + "/tmp", victim = dir_ + "/victim";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  th::WriteFile(victim, "precious");
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port, "Log:\n  Mode: console\n  Stat: false\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_, {{"TMPDIR", tmp}});
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();

  const std::string prefix = tmp + "/action-" + std::to_string(p.pid()) + "-";
  std::vector<std::string> planted;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 4; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%m%d%H%M%S", &tm);
    planted.push_back(prefix + "threads-" + stamp + ".dump");
    for (const char* kind : {"cpu", "mem", "mutex", "block", "trace", "threadcreate"}) {
      planted.push_back(prefix + kind + "-" + stamp + ".pprof");
    }
  }
  for (const std::string& link : planted) ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << link;

  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitForOutput("Failed to write stack dump " + prefix, 5s)) << p.Stderr();
  p.Signal(SIGUSR2);
  ASSERT_TRUE(p.WaitForOutput("profile: could not create threadcreate profile", 5s)) << p.Stderr();
  p.Signal(SIGUSR2);
  EXPECT_EQ(th::ReadFile(victim), "precious");
  const std::string errors = p.Stderr();
  for (const char* noun : {"cpu profile", "memory profile", "mutex profile", "block profile", "trace file"}) {
    EXPECT_NE(errors.find(std::string("profile: could not create ") + noun), std::string::npos) << noun;
  }

  // Without the links the dump is written, and the service still serves.
  for (const std::string& link : planted) ::unlink(link.c_str());
  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitForOutput("Writing stack dump to " + prefix, 5s)) << p.Stdout();
  EXPECT_EQ(th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/from/you").status, 200);
  EXPECT_EQ(th::ReadFile(victim), "precious");
}

TEST_F(ShellTest, SecondSigtermDuringDrainEndsAtOnce) {
  // The held request keeps the first SIGTERM draining.
  SilentPeer peer;
  std::thread client;
  auto p = StartWithHeldRequest(peer, &client);
  p->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->Running());
  p->Signal(SIGTERM);
  auto status = p->Wait(3s);
  client.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
}

// The line announcing the forced end is the last the process writes: it must
// reach the log before the self-sent SIGTERM ends the process.
TEST_F(ShellTest, DrainPastFiveAndAHalfSecondsLogsTheForcedEnd) {
  SilentPeer peer;
  std::thread client;
  auto p = StartWithHeldRequest(peer, &client);
  auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  auto status = p->Wait(8s);
  auto took = std::chrono::steady_clock::now() - start;
  client.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 7s);
  std::string out = p->Stdout();
  EXPECT_NE(out.find("Got signal SIGTERM, shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("Still alive after 5.5s, going to force kill the process..."), std::string::npos) << out;
}

// SIGINT while profiling writes the profiles and ends the process; the lines
// saying so must reach a file-mode log first.
TEST_F(ShellTest, InterruptWhileProfilingLogsEveryProfileBeforeEnding) {
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port, "Log:\n  Mode: file\n  Path: logs\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_, {{"TMPDIR", dir_}});
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  p.Signal(SIGUSR2);
  ASSERT_TRUE(WaitUntil([&] { return Catches(p.pid(), SIGINT); }, 10s));
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(10s), 128 + SIGINT);
  std::string log = th::ReadFile(dir_ + "/logs/access.log");
  EXPECT_NE(log.find("profile: caught interrupt, stopping profiles"), std::string::npos) << log;
  // The CPU profile needs the profiler library; the other five are our own.
  std::vector<std::string> kinds = {"memory", "mutex", "block", "threadcreate"};
  if (log.find("profile: cpu profiling enabled") != std::string::npos) kinds.push_back("cpu");
  for (const auto& kind : kinds) {
    EXPECT_NE(log.find("profile: " + kind + " profiling disabled, " + dir_ + "/"), std::string::npos) << kind << log;
  }
  EXPECT_NE(log.find("profile: trace disabled, " + dir_ + "/"), std::string::npos) << log;
  EXPECT_EQ(FilesWith(dir_, ".pprof").size(), kinds.size() + 1);
}

// Both diagnostics signals work from the start, also while the environment
// is being set up: here the trace file is a FIFO whose opening blocks until
// a reader comes.
TEST_F(ShellTest, StackDumpOnSigusr1DuringStartUp) {
  int port = th::FreePort();
  std::string fifo = dir_ + "/spans.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  th::WriteFile(dir_ + "/c.yaml", Config(port, "Telemetry:\n  Endpoint: " + fifo + "\n  Batcher: file\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_, {{"TMPDIR", dir_}});
  ASSERT_TRUE(WaitUntil([&] { return Catches(p.pid(), SIGUSR1); }, 10s));
  p.Signal(SIGUSR1);
  bool dumped = WaitUntil([&] { return !FilesWith(dir_, "-threads-").empty(); }, 5s);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(dumped);
  EXPECT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
  ::close(reader);
  auto dumps = FilesWith(dir_, ".dump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("action-" + std::to_string(p.pid()) + "-threads-", 0), 0u) << dumps[0];
}

// A request answered just before SIGTERM: its span reaches the receiver and
// its access-log line the file, though the process ends well within the
// export interval.
TEST_F(ShellTest, GracefulStopExportsSpansAndKeepsTheLog) {
  platform::testing_util::HttpReceiver zipkin;
  struct Case {
    std::string batcher;
    std::string endpoint;
    std::function<std::string()> received;
  } cases[] = {
      {"file", dir_ + "/spans.json", [&] { return th::ReadFile(dir_ + "/spans.json"); }},
      {"zipkin", "http://127.0.0.1:" + std::to_string(zipkin.port()) + "/api/v2/spans",
       [&] {
         std::string bodies;
         for (const auto& r : zipkin.requests()) bodies += r.body;
         return bodies;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batcher);
    int port = th::FreePort();
    std::string logs = dir_ + "/logs-" + c.batcher;
    th::WriteFile(dir_ + "/c.yaml", Config(port, "Log:\n  Mode: file\n  Path: " + logs + "\nTelemetry:\n  Endpoint: " +
                                                     c.endpoint + "\n  Batcher: " + c.batcher + "\n"));
    th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/from/you?i=" + std::to_string(i)).status,
                200);
    }
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(5s), 0) << p.Stderr();
    std::string spans = c.received();
    std::string access = th::ReadFile(logs + "/access.log");
    std::vector<int> spans_missing, lines_missing;
    for (int i = 0; i < kRequests; ++i) {
      std::string target = "/from/you?i=" + std::to_string(i);
      if (spans.find(target + "\"") == std::string::npos) spans_missing.push_back(i);
      if (access.find("[HTTP] 200 - GET " + target + " - ") == std::string::npos) lines_missing.push_back(i);
    }
    EXPECT_TRUE(spans_missing.empty()) << testing::PrintToString(spans_missing) << spans;
    EXPECT_NE(spans.find("/from/:name"), std::string::npos) << spans;
    EXPECT_TRUE(lines_missing.empty()) << testing::PrintToString(lines_missing) << access;
    EXPECT_NE(access.find("Got signal SIGTERM, shutting down..."), std::string::npos) << access;
  }
}

// A log output that takes nothing (here a FIFO whose reader never reads, as a
// hung disk would) must not hold up the end of the process.
TEST_F(ShellTest, StuckLogOutputDoesNotHoldUpTheExit) {
  int port = th::FreePort();
  std::string logs = dir_ + "/logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((logs + "/access.log").c_str(), 0600), 0);
  int reader = ::open((logs + "/access.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  th::WriteFile(dir_ + "/c.yaml", Config(port, "Log:\n  Mode: file\n  Path: logs\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  // Access-log lines well beyond what the pipe holds.
  std::string long_query(8000, 'q');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/from/you?" + long_query).status, 200);
  }
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(reader);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2500ms);
}

// A port outside 0..65535 is a listener failure, not a port modulo 65536:
// fatal for the server, logged for the optional listeners.
TEST_F(ShellTest, PortsOutsideTheRangeAreListenerFailures) {
  for (int64_t offset : {int64_t{65536}, int64_t{-1} << 32}) {
    SCOPED_TRACE(offset);
    int port = th::FreePort();
    int64_t configured = port + offset;
    th::WriteFile(dir_ + "/c.yaml", Config(configured));
    th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_EQ(p.Wait(10s), 2) << p.Stderr();
    EXPECT_NE(p.Stdout().find("Starting server at 127.0.0.1:" + std::to_string(configured) + "...\n"),
              std::string::npos)
        << p.Stdout();
    std::string err = p.Stderr();
    std::string reason = "listen tcp 127.0.0.1:" + std::to_string(configured) + ": invalid port";
    EXPECT_NE(err.find("\"level\":\"error\""), std::string::npos) << err;
    EXPECT_NE(err.find(reason + "\n"), std::string::npos) << err;
  }

  int port = th::FreePort();
  int dev_port = th::FreePort();
  int prom_port = th::FreePort();
  int64_t dev_configured = dev_port + 65536;
  int64_t prom_configured = prom_port - 65536;
  th::WriteFile(
      dir_ + "/c.yaml",
      Config(port, "DevServer:\n  Host: 127.0.0.1\n  Port: " + std::to_string(dev_configured) +
                       "\nPrometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(prom_configured) + "\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  for (int64_t configured : {dev_configured, prom_configured}) {
    EXPECT_TRUE(p.WaitForOutput("listen tcp 127.0.0.1:" + std::to_string(configured) + ": invalid port", 5s))
        << p.Stderr();
  }
  EXPECT_FALSE(th::WaitForPort(dev_port, 300ms));
  EXPECT_FALSE(th::WaitForPort(prom_port, 300ms));
  EXPECT_EQ(th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/from/you").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

TEST_F(ShellTest, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml", Config(port));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  std::string limits = th::ReadFile("/proc/" + std::to_string(p.pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  EXPECT_NE(m[1].str(), "1024") << limits;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

}  // namespace
