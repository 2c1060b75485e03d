/*
 * Tests of the operator diagnostics against real sockets and files: the dev server's routes,
 * health, metrics and profiling pages; how the listener holds up against idle and slow clients and
 * bounds its blocking pages; the Prometheus listener and its loopback-only pages; the process
 * figures; dump files, stack dumps and profiles written under TMPDIR; and posted statistics
 * reports. Requests go through libcurl directly (Fetch) or through raw sockets when a client must
 * misbehave, and TmpDirTest gives each test its own TMPDIR.
 */
#include "platform/diag/diag.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/diag/procinfo.h"
#include "platform/http/readiness.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/stat/request_stats.h"
#include "platform/trace/test_http_receiver.h"

namespace fs = std::filesystem;

namespace platform::diag {

// Outside the anonymous namespace so that its name reaches the dump.
__attribute__((noinline)) void DumpTestParkedThread(std::mutex& mu, std::condition_variable& cv, bool& release) {
  // Parks the thread in a condition wait until release is set under mu, so its frame stays on the
  // stack while the dump is taken.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return release; });
}

namespace {

struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl write callback: it appends each chunk to the string given as WRITEDATA. Returning size *
// n tells libcurl that every byte was taken; any other count would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// When the transfer fails (refused, timed out), status stays 0 and content_type stays empty, so a
// status check catches it. A non-empty post_body turns the request into a POST.
Answer Fetch(const std::string& url, const std::string& post_body = {}, long timeout_seconds = 60) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  // timeout_seconds is a long because CURLOPT_TIMEOUT reads a long through varargs.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  if (!post_body.empty()) {
    // libcurl does not copy POSTFIELDS, so post_body, a reference held by the caller, must outlive
    // curl_easy_perform, which it does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    a.content_type = ct ? ct : "";
  }
  curl_easy_cleanup(curl);
  return a;
}

std::string Base(const std::shared_ptr<Listener>& l) {
  return "http://127.0.0.1:" + std::to_string(l->Port());
}

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(DevServerTest, RoutesHealthAndMetrics) {
  logx::SetUpForTest();
  DevServerConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = 0;
  auto server = StartDevServer(conf);
  ASSERT_NE(server, nullptr);
  // The log line shows the configured port 0, not the port the listener bound.
  EXPECT_TRUE(Contains(logx::TakeCapturedForTest(), "Starting dev http server at 127.0.0.1:0"));
  EXPECT_TRUE(metrics::Enabled());

  Answer index = Fetch(Base(server) + "/");
  EXPECT_EQ(index.status, 200);
  rapidjson::Document doc;
  doc.Parse(index.body.c_str());
  ASSERT_TRUE(doc.IsArray()) << index.body;
  std::vector<std::string> paths;
  for (const auto& v : doc.GetArray()) {
    paths.emplace_back(v.GetString());
  }
  // The index is a JSON array of the routes in the order they are served.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/healthz", "/metrics", "/debug/pprof/", "/debug/pprof/cmdline",
                                             "/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace"}));

  // No probe yet counts as ready.
  Answer health = Fetch(Base(server) + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  // Once probes exist, one that is not ready makes the page answer 503 and list each probe with
  // its state; OK returns only when all are ready.
  auto rest = http::AddProbe("rest-0.0.0.0:8888");
  auto rpc = http::AddProbe("rpc-client");
  rpc->MarkReady();
  health = Fetch(Base(server) + "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "Service Unavailable\nrest-0.0.0.0:8888 is not ready\nrpc-client is ready\n");
  rest->MarkReady();
  EXPECT_EQ(Fetch(Base(server) + "/healthz").body, "OK");

  // Registered after the server started and still present on the page, so metrics are gathered at
  // request time.
  metrics::NewCounterVec(metrics::VecOpts{"devserver", "", "hits_total", "hits", {"k"}, {}})->Inc({"v"});
  Answer m = Fetch(Base(server) + "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("devserver_hits_total{k=\"v\"} 1\n"), std::string::npos) << m.body;

  EXPECT_EQ(Fetch(Base(server) + "/nowhere").status, 404);
}

TEST(DevServerTest, ProfilingRoutes) {
  DevServerConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = 0;
  auto server = StartDevServer(conf);
  ASSERT_NE(server, nullptr);

  Answer cmdline = Fetch(Base(server) + "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("platform_diag_test"), std::string::npos) << cmdline.body;

  Answer index = Fetch(Base(server) + "/debug/pprof/");
  EXPECT_NE(index.body.find("profile"), std::string::npos);
  EXPECT_NE(Fetch(Base(server) + "/debug/pprof/threads").body.find("threads: "), std::string::npos);

  char addr[32];
  // The function's address, printed with %p, is posted as the body; the symbol page must map it
  // back to the function's name.
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&DumpTestParkedThread));
  Answer sym = Fetch(Base(server) + "/debug/pprof/symbol", addr);
  EXPECT_NE(sym.body.find("platform::diag::DumpTestParkedThread"), std::string::npos) << sym.body;

  Answer cpu = Fetch(Base(server) + "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(cpu.status, 200);
  // A CPU profile starts with the header words 0, 3 (header size), 0.
  ASSERT_GE(cpu.body.size(), 3 * sizeof(uintptr_t));
  // The profile's header is read in native words, the size its words are written in.
  const auto* words = reinterpret_cast<const uintptr_t*>(cpu.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(Fetch(Base(server) + "/debug/pprof/profile?seconds=x").status, 400);

  Answer trace = Fetch(Base(server) + "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(trace.status, 200);
  // The one-second trace text is expected to hold an entry marked "0ms ".
  EXPECT_NE(trace.body.find("0ms "), std::string::npos);

  conf.EnablePprof = false;
  conf.EnableMetrics = false;
  // The server keeps serving when the caller drops the handle.
  std::string bare = "http://127.0.0.1:" + std::to_string(StartDevServer(conf)->Port());
  // With pprof and metrics disabled, their pages are unknown paths and the index lists only the
  // two remaining routes.
  EXPECT_EQ(Fetch(bare + "/debug/pprof/cmdline").status, 404);
  EXPECT_EQ(Fetch(bare + "/metrics").status, 404);
  EXPECT_EQ(Fetch(bare + "/").body, "[\"/\",\"/healthz\"]");
}

// A plain loopback connection to `port`; -1 when it cannot connect.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Still open from the server's side: nothing to read and no end of stream.
bool HeldOpen(int fd) {
  char c;
  // Peeking without blocking: a closed connection reads 0 (end of stream) and pending data reads
  // more than 0, so only a failure with EAGAIN means the connection is open and quiet.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A diagnostics server with every page, on a free loopback port.
std::shared_ptr<Listener> LoopbackDevServer() {
  DevServerConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = 0;
  return StartDevServer(conf);
}

// Holds 400 connections that never finish a request while a two-second CPU profile and trace run,
// and measures how quickly /healthz answers meanwhile.
TEST(DevServerTest, HealthAnswersWhileClientsHoldConnectionsAndProfilesRun) {
  auto server = LoopbackDevServer();
  ASSERT_NE(server, nullptr);
  // 200 clients that connect and send nothing, 200 that send a request a
  // byte per second.
  std::vector<int> idle, slow;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect(server->Port()));
    slow.push_back(Connect(server->Port()));
    ASSERT_GE(idle.back(), 0);
    ASSERT_GE(slow.back(), 0);
    // The header line is left unfinished, so each slow request can never end while single bytes
    // keep arriving.
    std::string_view head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    ASSERT_EQ(::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // Both pages run alongside the health checks for most of the three-second window.
  auto profile = std::async(std::launch::async, [&] { return Fetch(Base(server) + "/debug/pprof/profile?seconds=2"); });
  auto trace = std::async(std::launch::async, [&] { return Fetch(Base(server) + "/debug/pprof/trace?seconds=2"); });

  std::vector<double> ms;
  auto start = std::chrono::steady_clock::now();
  auto next_byte = start + std::chrono::seconds(1);
  // Three seconds of health checks; once a second each slow client sends one more byte. Adding to
  // next_byte, rather than setting it from now, keeps the one-second schedule.
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(3)) {
    if (std::chrono::steady_clock::now() >= next_byte) {
      for (int fd : slow) {
        ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      next_byte += std::chrono::seconds(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    Answer health = Fetch(Base(server) + "/healthz");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    // About 50 ms apart, so roughly 50 to 60 samples are taken in three seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(ms.begin(), ms.end());
  // The 90th percentile must stay under 100 ms (index 45 of 50 samples, for example), and even the
  // slowest under a second.
  EXPECT_LT(ms[ms.size() * 9 / 10], 100.0) << "slowest " << ms.back() << " ms";
  EXPECT_LT(ms.back(), 1000.0);
  size_t held = 0;
  for (int fd : idle) {
    held += HeldOpen(fd);
  }
  for (int fd : slow) {
    held += HeldOpen(fd);
  }
  // Each HeldOpen counts as 0 or 1. The measurements above mean something only if all 400
  // connections were still open at the end.
  EXPECT_EQ(held, 400u) << "the clients did not keep their connections, so they shut nobody out";
  EXPECT_EQ(profile.get().status, 200);
  EXPECT_EQ(trace.get().status, 200);
  for (int fd : idle) {
    ::close(fd);
  }
  for (int fd : slow) {
    ::close(fd);
  }
}

TEST(DevServerTest, PagesThatBlockAreBoundedAndEndWhenTheCallerLeaves) {
  auto server = LoopbackDevServer();
  ASSERT_NE(server, nullptr);
  // A 61-second profile is beyond the accepted length and is refused before it starts.
  EXPECT_EQ(Fetch(Base(server) + "/debug/pprof/profile?seconds=61").status, 400);

  // Long traces take every page thread and every queue place: further
  // blocking pages are refused at once, the health check still answers.
  std::vector<int> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(Connect(server->Port()));
    std::string_view req = "GET /debug/pprof/trace?seconds=30 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(callers.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // The single I/O thread has long read the 20 requests by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A 5-second timeout: the refusal must come at once, while a queued request would wait out the
  // 30-second traces and end with status 0.
  Answer refused = Fetch(Base(server) + "/debug/pprof/cmdline", {}, 5);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many diagnostics pages in progress\n");
  // /healthz does not block, so it never waits for the page threads.
  EXPECT_EQ(Fetch(Base(server) + "/healthz").body, "OK");

  // Callers that leave free their threads long before 30 seconds.
  for (int fd : callers) {
    ::close(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  Answer cmdline;
  // Polls every 20 ms, up to 250 times, until cmdline answers 200. Closing the callers cancels
  // their requests' contexts, which ends the traces early.
  for (int i = 0; i < 250 && cmdline.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = Fetch(Base(server) + "/debug/pprof/cmdline", {}, 10);
  }
  EXPECT_EQ(cmdline.status, 200);
  // Well under the 30 seconds the traces asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// A local IPv4 address that is not loopback, if the machine has one.
std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) {
    return out;
  }
  // The out.empty() condition stops the walk at the first IPv4 address outside 127/8.
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      // rfind with position 0 tests whether the address starts with "127.".
      if (std::string_view(buf).rfind("127.", 0) != 0) {
        out = buf;
      }
    }
  }
  freeifaddrs(list);
  return out;
}

TEST(PrometheusTest, MetricsVarsAndLoopbackOnlyPages) {
  logx::SetUpForTest();
  PrometheusConf conf;
  // Binding all interfaces lets the same listener be reached through a non-loopback local address,
  // which is how the loopback-only pages are tested from another peer.
  conf.Host = "0.0.0.0";
  conf.Port = 0;
  conf.Path = "/custom-metrics";
  auto l = StartPrometheus(conf);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(Contains(logx::TakeCapturedForTest(), "Starting prometheus agent at 0.0.0.0:0"));
  EXPECT_TRUE(metrics::Enabled());
  metrics::NewCounterVec(metrics::VecOpts{"agent", "", "hits_total", "hits", {}, {}})->Inc({});
  const std::string page = Fetch(Base(l) + "/custom-metrics").body;
  EXPECT_NE(page.find("agent_hits_total 1\n"), std::string::npos);
  // The process figures are served on the configured path along with the registered metrics.
  EXPECT_NE(page.find("\nprocess_resident_memory_bytes "), std::string::npos) << page;

  Answer vars = Fetch(Base(l) + "/debug/vars");
  rapidjson::Document doc;
  doc.Parse(vars.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << vars.body;
  EXPECT_TRUE(doc["cmdline"].IsArray());
  EXPECT_GT(doc["memstats"]["RSS"].GetUint64(), 0u);

  for (const char* page : {"/debug/requests", "/debug/events"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Fetch(Base(l) + page).status, 200);
    std::string other = OtherLocalAddress();
    // On a machine with only loopback addresses, the refusal is not tested.
    if (!other.empty()) {
      Answer denied = Fetch("http://" + other + ":" + std::to_string(l->Port()) + page);
      EXPECT_EQ(denied.status, 401);
      EXPECT_EQ(denied.body, "not allowed\n");
    }
  }
  EXPECT_EQ(Fetch(Base(l) + "/debug/pprof/cmdline").status, 200);

  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},  {"::1", true},       {"localhost", true}, {"::ffff:127.0.0.1", true},
               {"127.0.0.2", false}, {"10.0.0.1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsLoopbackCaller(c.ip), c.allowed);
  }
}

// Searching for "\n", the name and a space makes the name start a line and end at a space, so it
// cannot match a longer metric name that begins with it. The +2 skips the newline and the space. A
// missing name records a failure and returns -1.
double ProcessFigure(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing from\n" << text;
    return -1;
  }
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST(ProcessMetricsTest, FiguresMatchTheProcess) {
  // Enough CPU time to be seen in clock ticks.
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time, with the microsecond parts added and scaled to seconds.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  while (cpu() < 0.05) {
  }
  const std::string before = ProcessMetricsText();
  const double used = cpu();
  // 0.05 s covers clock-tick granularity and the CPU spent between ProcessMetricsText and the
  // second reading.
  EXPECT_NEAR(ProcessFigure(before, "process_cpu_seconds_total"), used, 0.05);
  EXPECT_GT(ProcessFigure(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(ProcessFigure(before, "process_virtual_memory_bytes"),
            ProcessFigure(before, "process_resident_memory_bytes"));
  EXPECT_GE(ProcessFigure(before, "process_threads"), 1);
  const double now = static_cast<double>(time(nullptr));
  const double start = ProcessFigure(before, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  // The start time must lie within the last hour, and at most one second ahead to allow for
  // rounding.
  EXPECT_GT(start, now - 3600);

  // The descriptor stays open while the second text is made, so the count must be exactly one
  // higher.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string after = ProcessMetricsText();
  close(fd);
  EXPECT_EQ(ProcessFigure(after, "process_open_fds"), ProcessFigure(before, "process_open_fds") + 1);
  EXPECT_GT(ProcessFigure(after, "process_max_fds"), ProcessFigure(after, "process_open_fds"));
}

// Prometheus on a port the dev server already holds: Start gives null and logs an error, and the
// test process goes on.
TEST(PrometheusTest, BusyPortIsLoggedAndServiceGoesOn) {
  logx::SetUpForTest();
  DevServerConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = 0;
  auto first = StartDevServer(conf);
  ASSERT_NE(first, nullptr);
  PrometheusConf prom;
  prom.Host = "127.0.0.1";
  prom.Port = first->Port();
  EXPECT_EQ(StartPrometheus(prom), nullptr);
  auto lines = logx::TakeCapturedForTest();
  // On failure it prints the last captured line.
  EXPECT_TRUE(Contains(lines, "\"level\":\"error\"")) << (lines.empty() ? "" : lines.back());
}

// Gives each test a directory named by pid and test name and points TMPDIR at it, so dumps and
// profiles land there. TearDown unsets TMPDIR and removes the directory with everything written
// into it.
class TmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("diag-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
    logx::SetUpForTest();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::vector<fs::path> Files(std::string_view ending) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Matches on the file-name ending; sorting makes the order independent of the directory
      // listing.
      if (e.path().string().ends_with(ending)) {
        out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
};

TEST_F(TmpDirTest, DumpStacksWritesEveryThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread parked([&] {
    pthread_setname_np(pthread_self(), "parked-helper");
    DumpTestParkedThread(mu, cv, release);
  });
  // Wait until the helper is asleep in its wait.
  while (true) {
    std::string comm;
    bool asleep = false;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::ifstream(e.path() / "comm") >> comm;
      std::string stat = Read(e.path() / "stat");
      if (comm == "parked-helper" && stat.find(") S ") != std::string::npos) {
        asleep = true;
      }
    }
    if (asleep) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // With umask 0 the file keeps exactly the 0666 mode OpenDumpFile asks for; the old mask is
  // restored right after.
  mode_t old = umask(0);
  std::string path = DumpStacks();
  umask(old);
  {
    // Released only after the dump, so the helper was parked throughout it.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  parked.join();

  ASSERT_FALSE(path.empty());
  std::string name = fs::path(path).filename();
  std::string prefix = "platform_diag_test-" + std::to_string(getpid()) + "-threads-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  // The prefix, a ten-digit MMDDhhmmss stamp and the five characters of ".dump".
  EXPECT_EQ(name.size(), prefix.size() + 10 + 5) << name;
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666));
  EXPECT_TRUE(Contains(logx::TakeCapturedForTest(), path));
  std::string dump = Read(path);
  EXPECT_NE(dump.find("\"parked-helper\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("platform::diag::DumpTestParkedThread"), std::string::npos) << dump;
  EXPECT_NE(dump.find("platform::diag::DumpStacks"), std::string::npos) << dump;

  // A directory that does not exist: DumpStacks returns "" and logs an error naming the path.
  setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(DumpStacks(), "");
  auto lines = logx::TakeCapturedForTest();
  EXPECT_TRUE(Contains(lines, "\"level\":\"error\"") && Contains(lines, "missing"));
}

TEST_F(TmpDirTest, OpenDumpFileWritesOnlyOwnRegularFiles) {
  // One regular file and several names that reach it or are not regular files: each of those must
  // be refused and the file's content left as it was.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir_ / "symlink");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_hard_link(victim, dir_ / "hardlink");
  // A FIFO with no reader is expected to fail with ENXIO, so the open never waits for a reader.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "directory");
  std::ofstream(dir_ / "own") << "an older dump";
  struct Case {
    const char* name;
    int err;  // 0: opened
  } cases[] = {
      {"symlink", ELOOP},    {"dangling", ELOOP}, {"hardlink", EPERM}, {"fifo", ENXIO},
      {"directory", EISDIR}, {"own", 0},          {"new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    // Cleared so that the check sees only what this call sets.
    errno = 0;
    const int fd = OpenDumpFile(path);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "dump", 4), 4);
    ::close(fd);
    // "own" held older content: it is emptied, not appended to.
    EXPECT_EQ(Read(path), "dump");
  }
  EXPECT_EQ(Read(victim), "precious");
  // Following the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // umask can only be read by setting it, so it is set and then put back.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all, fs::perms(0666 & ~mask));
}

TEST_F(TmpDirTest, ToggleProfilingWritesSixProfiles) {
  EXPECT_TRUE(ToggleProfiling());
  // volatile keeps the loop from being optimised away, so the CPU profile gets samples.
  volatile double x = 0;
  for (int i = 0; i < 20000000; ++i) {
    x = x + i * 0.5;
  }
  // Starts and joins one thread so the threadcreate profile has an entry.
  std::thread([] {}).join();
  EXPECT_FALSE(ToggleProfiling());

  auto files = Files(".pprof");
  ASSERT_EQ(files.size(), 6u);
  std::string prefix = "platform_diag_test-" + std::to_string(getpid()) + "-";
  std::vector<std::string> kinds;
  for (const auto& f : files) {
    std::string name = f.filename();
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    // The kind is the text between the prefix and the next '-'.
    kinds.push_back(name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size()));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"block", "cpu", "mem", "mutex", "threadcreate", "trace"}));

  auto lines = logx::TakeCapturedForTest();
  for (const char* text : {"profile: cpu profiling enabled, ", "profile: cpu profiling disabled, ",
                           "profile: memory profiling enabled (rate 4096), ", "profile: trace enabled, ",
                           "profile: trace disabled, ", "profile: threadcreate profiling disabled, "}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Contains(lines, text));
  }
  std::string cpu;
  for (const auto& f : files) {
    if (f.filename().string().find("-cpu-") != std::string::npos) {
      cpu = Read(f);
    }
    if (f.filename().string().find("-mem-") != std::string::npos) {
      EXPECT_NE(Read(f).find("rss_bytes "), std::string::npos);
    }
    if (f.filename().string().find("-threadcreate-") != std::string::npos) {
      EXPECT_NE(Read(f).find("started "), std::string::npos);
    }
  }
  ASSERT_GE(cpu.size(), 3 * sizeof(uintptr_t));
  EXPECT_EQ(reinterpret_cast<const uintptr_t*>(cpu.data())[1], 3u);

  // A second round works the same way.
  EXPECT_TRUE(ToggleProfiling());
  EXPECT_FALSE(ToggleProfiling());
}

TEST_F(TmpDirTest, UnwritableDirectorySkipsProfiles) {
  // With an unwritable directory, ToggleProfiling still reports on and then off, but logs the
  // files it could not create and never logs cpu profiling as enabled; the quote is escaped inside
  // the JSON log line.
  setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_TRUE(ToggleProfiling());
  EXPECT_FALSE(ToggleProfiling());
  auto lines = logx::TakeCapturedForTest();
  EXPECT_TRUE(Contains(lines, "profile: could not create cpu profile \\\"" + (dir_ / "missing").string()));
  EXPECT_TRUE(Contains(lines, "profile: could not create trace file"));
  EXPECT_FALSE(Contains(lines, "profile: cpu profiling enabled"));
}

TEST_F(TmpDirTest, InterruptWhileProfilingWritesProfilesAndEnds) {
  // The child is forked (the default style), so it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child starts profiling and raises SIGINT. It must die from SIGINT after writing the
  // profiles, rather than sleep 30 s and exit 0.
  EXPECT_EXIT(
      {
        ToggleProfiling();
        std::raise(SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // The forked child shares this TMPDIR, so its six profiles are found here.
  auto files = Files(".pprof");
  EXPECT_EQ(files.size(), 6u);
  for (const auto& f : files) {
    if (f.filename().string().find("-mem-") != std::string::npos) {
      EXPECT_NE(Read(f).find("rss_bytes "), std::string::npos);
    }
  }
}

TEST(ReportsTest, PostsReportsAndLogsRefusals) {
  logx::SetUpForTest();
  // A local HTTP receiver that records each request and answers with a status the test can change.
  testing_util::HttpReceiver rx;
  StartReports("http://127.0.0.1:" + std::to_string(rx.port()) + "/report");
  stat::RequestStats stats("action-api");
  // One 12 ms sample followed by Flush produces one report for StartReports to post.
  auto report = [&] {
    stats.Add(std::chrono::milliseconds(12));
    stats.Flush();
  };
  // Waits with no limit of its own; only the test runner's timeout ends it.
  auto wait_for = [&](size_t n) {
    while (rx.requests().size() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  report();
  wait_for(1);
  auto first = rx.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/report");
  EXPECT_EQ(first.headers["content-type"], "application/json; charset=utf-8");
  rapidjson::Document doc;
  doc.Parse(first.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << first.body;
  EXPECT_STREQ(doc["name"].GetString(), "action-api");
  EXPECT_EQ(doc["pid"].GetInt(), getpid());
  EXPECT_GT(doc["tm"].GetInt64(), 0);
  for (const char* key : {"qps", "drops", "avg", "med", "t90", "t99", "t99p9"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(doc.HasMember(key) && doc[key].IsNumber());
  }
  // The only sample was 12 ms, so the average must be close to 12.
  EXPECT_NEAR(doc["avg"].GetDouble(), 12, 0.5);

  // A 503 answer is logged as a failed write with its code and reason.
  rx.set_status(503, "Service Unavailable");
  report();
  wait_for(2);
  rx.set_status(200);
  // Reports go out one after another: once the third arrives, the second's
  // lines are written.
  report();
  wait_for(3);
  auto lines = logx::TakeCapturedForTest();
  EXPECT_TRUE(Contains(lines, "write report failed, code: 503, reason: Service Unavailable"));
  EXPECT_TRUE(Contains(lines, "submit failed"));
}

}  // namespace
}  // namespace platform::diag
