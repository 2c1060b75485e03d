// The service binary as an operator meets it: command line, configuration
// errors, start-up failures, serving and the orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

class ShellTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = th::MakeTempDir("action-shell"); }

  std::string Config(int port, const std::string& extra = "", const std::string& rpc = "") const {
    return "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
           "\nMysql:\n  DataSource: root:secret-pw@tcp(127.0.0.1:1)/action\nCacheRedis: []\n"
           "Auth:\n  AccessSecret: s\n  AccessExpire: 1\n  TovuTokenExpire: 1\n" +
           (rpc.empty() ? "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:1\n  NonBlock: true\n" : rpc) + extra;
  }

  std::string dir_;
};

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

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
  // A peer that accepts connections but never speaks keeps an RPC-backed
  // request in flight, so the first SIGTERM keeps draining.
  int silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent_fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = th::FreePort();
  th::WriteFile(dir_ + "/c.yaml",
                Config(port, "Timeout: 10000\n",
                       "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                           "\n  NonBlock: true\n  Timeout: 8000\n"));
  th::Process p({th::ServiceBinary(), "-f", "c.yaml"}, dir_);
  ASSERT_TRUE(th::WaitForPort(port, 10s)) << p.Stderr();
  std::thread client([&] {
    th::Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/get-actions-by-ip", R"({"ip":"1.2.3.4"})",
             {"Content-Type: application/json"}, 9000);
  });
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  auto status = p.Wait(3s);
  client.join();
  ::close(silent_fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
