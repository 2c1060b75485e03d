// The metrics listener and the diagnostics server, with the pages they share.
#include <cxxabi.h>
#include <dlfcn.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/core/rapidjson_text.h"
#include "platform/diag/cpu_profiler.h"
#include "platform/diag/diag.h"
#include "platform/diag/procinfo.h"
#include "platform/diag/profiler_lock.h"
#include "platform/http/readiness.h"
#include "platform/httpx/form.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/trace.h"

namespace platform::diag {
namespace {

// A profile or trace holds one of the few page threads for its duration.
constexpr int kMaxProfileSeconds = 60;

Response Text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// Serves the shared metrics rendering followed by the process figures in the Prometheus text
// exposition format, version 0.0.4.
Response Metrics(const Request&) {
  return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::Render() + ProcessMetricsText()};
}

// A header line with the thread count, then one "tid state name" line per thread.
std::string ThreadsText() {
  std::ostringstream out;
  auto threads = ListThreads();
  out << "threads: " << threads.size() << "\n";
  for (const auto& t : threads) {
    out << t.tid << " " << t.state << " " << t.name << "\n";
  }
  return out.str();
}

Response PprofIndex(const Request& r) {
  constexpr std::string_view kIndex = "/debug/pprof/";
  // Everything after "/debug/pprof/" names the profile: "/debug/pprof/heap" gives "heap", while
  // "/debug/pprof/" itself or any shorter path gives "" and so the index below.
  std::string name = r.path.size() > kIndex.size() ? r.path.substr(kIndex.size()) : "";
  if (name == "heap") {
    return Text(200, MemStatsText(ReadMemStats()));
  }
  if (name == "threads") {
    return Text(200, ThreadsText());
  }
  // Any other non-empty name, such as "goroutine", is a 404 rather than the index.
  if (!name.empty()) {
    return Text(404, "Unknown profile\n");
  }
  return Text(200,
              "Profiles:\n"
              "  cmdline  the command line\n"
              "  heap     allocator and resident memory figures\n"
              "  profile  CPU profile (?seconds=N, default 30)\n"
              "  symbol   address to symbol (POST 0x... addresses joined by '+')\n"
              "  threads  the threads with their states\n"
              "  trace    thread states sampled every 10 ms (?seconds=N, default 1)\n");
}

// Arguments joined by NUL bytes with no trailing NUL: {"srv", "-f"} becomes "srv\0-f".
Response Cmdline(const Request&) {
  std::string out;
  for (const auto& a : CommandLine()) {
    if (!out.empty()) {
      out.push_back('\0');
    }
    out += a;
  }
  return Text(200, out);
}

// Seconds from ?seconds=N, or the fallback; 0 when malformed or out of range.
int Seconds(const Request& r, int fallback) {
  httpx::Values values;
  // A query that does not parse yields 0, which the callers answer with 400.
  if (!httpx::ParseQuery(r.query, &values).ok()) {
    return 0;
  }
  // Only the first "seconds" pair counts; a missing or empty value takes the fallback.
  auto it = std::find_if(values.begin(), values.end(), [](const auto& kv) { return kv.first == "seconds"; });
  if (it == values.end() || it->second.empty()) {
    return fallback;
  }
  const std::string& s = it->second;
  char* end = nullptr;
  // The whole value must be a number in 1..60: "15" gives 15, while "15s", "0", "-3" and "61" give
  // 0; an overflowing value is clamped by strtol to LONG_MAX and so also gives 0.
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > kMaxProfileSeconds) {
    return 0;
  }
  return static_cast<int>(v);
}

Response CpuProfile(const Request& r) {
  // Defaults to 30 seconds when the query has no seconds value.
  int seconds = Seconds(r, 30);
  if (seconds == 0) {
    return Text(400, "bad seconds\n");
  }
  // Program name, pid and a steady-clock tick count keep dumps from different processes and
  // requests apart.
  std::string path = DumpDir() + "/" + ProgramName() + "-" + std::to_string(getpid()) + "-http-cpu-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".prof";
  // Created here and handed to the profiler (which opens files by name,
  // following links) through /proc, then read back the same way: a link
  // planted at the guessable name can neither redirect nor feed the profile.
  const int fd = OpenDumpFile(path);
  if (fd < 0) {
    return Text(500, "Could not enable CPU profiling: cannot write " + path + "\n");
  }
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  std::string failure;
  {
    // The guard lives only in this block, so the profiler is free again before the file is read
    // back; a second concurrent request finds it held and fails with 500.
    ProfilerGuard guard;
    if (!guard.owned()) {
      failure = "cpu profiling already in use";
    } else if (auto profiler = LoadCpuProfiler(); !profiler.ok()) {
      failure = ErrorText(profiler.error());
    } else if (!profiler.value()->start(opened.c_str())) {
      failure = "cannot write " + path;
    } else {
      // The result of the wait is not checked, so the profiler is stopped once the wait returns,
      // whatever it returned.
      r.Wait(std::chrono::seconds(seconds));
      profiler.value()->stop();
    }
  }
  std::stringstream data;
  if (failure.empty()) {
    // Read through /proc before the descriptor is closed, since that path stops naming the file
    // once the descriptor is gone.
    std::ifstream in(opened, std::ios::binary);
    data << in.rdbuf();
  }
  ::close(fd);
  // The dump is removed by name on both success and failure, so no profile file stays behind.
  std::remove(path.c_str());
  if (!failure.empty()) {
    return Text(500, "Could not enable CPU profiling: " + failure + "\n");
  }
  return {200, "application/octet-stream", data.str()};
}

std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  // Empty when the address lies in no loaded object or has no symbol name.
  if (!dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) {
    return {};
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Falls back to the raw mangled name when demangling fails.
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// GET: whether symbols are available; POST: "0xADDR+0xADDR..." to one line
// per address that resolves.
Response Symbol(const Request& r) {
  // Any method other than POST gets the availability answer.
  if (r.method != "POST") {
    return Text(200, "num_symbols: 1\n");
  }
  std::string out;
  std::string_view body = r.body;
  while (!body.empty()) {
    size_t plus = body.find('+');
    std::string word(body.substr(0, plus));
    // Base 0 accepts "0x" hex as well as decimal and octal; a word that does not parse gives 0 and
    // is skipped, so "0x4005d0+junk" can yield at most one line.
    uintptr_t addr = std::strtoull(word.c_str(), nullptr, 0);
    if (std::string name = SymbolName(addr); addr != 0 && !name.empty()) {
      char hex[32];
      // "%#zx" prints the address with its 0x prefix, matching the form callers send.
      std::snprintf(hex, sizeof hex, "%#zx", static_cast<size_t>(addr));
      out += std::string(hex) + " " + name + "\n";
    }
    if (plus == std::string_view::npos) {
      break;
    }
    body.remove_prefix(plus + 1);
  }
  return Text(200, out);
}

// Thread states sampled every 10 ms, one line per sample and thread.
Response Trace(const Request& r) {
  // Defaults to a one-second trace.
  int seconds = Seconds(r, 1);
  if (seconds == 0) {
    return Text(400, "bad seconds\n");
  }
  // 8 << 20 is 8388608 bytes; the check runs before each round, so the output can pass the cap by
  // up to one round of thread lines.
  constexpr size_t kMaxBytes = 8 << 20;
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && static_cast<size_t>(out.tellp()) < kMaxBytes) {
    // Each line is stamped with milliseconds since the trace began, not wall-clock time.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    for (const auto& t : ListThreads()) {
      out << ms << "ms " << t.tid << " " << t.state << " " << t.name << "\n";
    }
    // A false return from the wait ends the trace early with what was gathered so far.
    if (!r.Wait(std::chrono::milliseconds(10))) {
      break;
    }
  }
  return Text(200, out.str());
}

Response Vars(const Request&) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  MemStats m = ReadMemStats();
  w.StartObject();
  w.Key("cmdline");
  w.StartArray();
  for (const auto& a : CommandLine()) {
    json::WriteText(w, a);
  }
  w.EndArray();
  w.Key("memstats");
  w.StartObject();
  // Seven allocator and memory figures, written in this order under these keys.
  std::pair<const char*, uint64_t> fields[] = {{"Arena", m.arena},     {"Mmapped", m.mmapped}, {"InUse", m.in_use},
                                               {"Free", m.free_bytes}, {"RSS", m.rss},         {"VmSize", m.vm_size},
                                               {"VmPeak", m.vm_peak}};
  for (auto& [k, v] : fields) {
    w.Key(k);
    w.Uint64(v);
  }
  w.EndObject();
  w.EndObject();
  return {200, "application/json; charset=utf-8", std::string(buf.GetString(), buf.GetSize())};
}

// Wraps a handler so that only callers matched by IsLoopbackCaller reach it; others get 401
// without the handler running.
Handler LoopbackOnly(Handler h) {
  return [h = std::move(h)](const Request& r) {
    if (!IsLoopbackCaller(r.remote_ip)) {
      return Text(401, "not allowed\n");
    }
    return h(r);
  };
}

Response Requests(const Request&) {
  std::ostringstream out;
  out << "tracing: " << (trace::Enabled() ? "on" : "off") << "\n"
      << "dropped spans: " << trace::DroppedSpans() << "\n";
  return Text(200, out.str());
}

Response Events(const Request&) {
  std::ostringstream out;
  for (const auto& [name, ready] : http::ProbeStates()) {
    out << name << (ready ? " ready" : " not ready") << "\n";
  }
  out << "metrics: " << (metrics::Enabled() ? "recording" : "off") << "\n";
  return Text(200, out.str());
}

Response Health(const Request&) {
  auto probes = http::ProbeStates();
  // With no probes registered every check passes and the answer is 200.
  bool ready = true;
  for (const auto& p : probes) {
    ready = ready && p.second;
  }
  if (ready) {
    return Text(200, "OK");
  }
  std::string body = "Service Unavailable\n";
  // Lists every probe, ready or not, so the 503 body shows which ones hold readiness back.
  for (const auto& [name, ok] : probes) {
    body += name + (ok ? " is ready\n" : " is not ready\n");
  }
  return Text(503, body);
}

void AddPprof(std::vector<Route>& routes) {
  routes.push_back({"/debug/pprof/", PprofIndex, true, true});
  routes.push_back({"/debug/pprof/cmdline", Cmdline, false, true});
  routes.push_back({"/debug/pprof/profile", CpuProfile, false, true});
  routes.push_back({"/debug/pprof/symbol", Symbol, false, true});
  routes.push_back({"/debug/pprof/trace", Trace, false, true});
}

std::string HostPort(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

// The listeners serve until the process ends, whether or not the caller keeps
// the handle.
std::shared_ptr<Listener> KeepServing(std::shared_ptr<Listener> l) {
  // The vector is allocated and never freed, so the listeners are not torn down during static
  // destruction at exit.
  static std::mutex mu;
  static auto* all = new std::vector<std::shared_ptr<Listener>>;
  // A null listener passes straight through without being kept.
  if (l) {
    std::lock_guard lock(mu);
    all->push_back(l);
  }
  return l;
}

// A listener that cannot start is logged, and the process goes on without it.
std::shared_ptr<Listener> Serving(Result<std::shared_ptr<Listener>> started) {
  // A failed start returns null to the caller after the error is logged.
  if (!started.ok()) {
    logx::Error(ErrorText(started.error()));
    return nullptr;
  }
  return KeepServing(std::move(started).value());
}

}  // namespace

bool IsLoopbackCaller(std::string_view ip) {
  // An exact match against four spellings of the local host; any other string is treated as
  // remote.
  return ip == "127.0.0.1" || ip == "::1" || ip == "localhost" || ip == "::ffff:127.0.0.1";
}

std::shared_ptr<Listener> StartPrometheus(const PrometheusConf& conf) {
  // An empty host disables the listener entirely, and metrics recording is then not switched on
  // here.
  if (conf.Host.empty()) {
    return nullptr;
  }
  metrics::Enable();
  // The metrics path and /debug/vars are open to any caller, while requests and events are wrapped
  // to answer loopback callers only.
  std::vector<Route> routes{{conf.Path, Metrics},
                            {"/debug/vars", Vars, false, true},
                            {"/debug/requests", LoopbackOnly(Requests)},
                            {"/debug/events", LoopbackOnly(Events)}};
  AddPprof(routes);
  std::string addr = HostPort(conf.Host, conf.Port);
  logx::Info("Starting prometheus agent at " + addr);
  return Serving(Listener::Start(conf.Host, conf.Port, std::move(routes)));
}

std::shared_ptr<Listener> StartDevServer(const DevServerConf& conf) {
  if (!conf.Enabled) {
    return nullptr;
  }
  // "/" goes first with no handler: its handler is set below, once the full route list it
  // describes is known.
  std::vector<Route> routes{{"/", nullptr}, {conf.HealthPath, Health}};
  if (conf.EnableMetrics) {
    metrics::Enable();
    routes.push_back({conf.MetricsPath, Metrics});
  }
  if (conf.EnablePprof) {
    AddPprof(routes);
  }
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  // The index lists every route path, "/" included, in the order the routes were added; with
  // health at "/healthz" and metrics at "/metrics" it reads ["/","/healthz","/metrics"].
  for (const auto& r : routes) {
    json::WriteText(w, r.path);
  }
  w.EndArray();
  std::string index(buf.GetString(), buf.GetSize());
  // routes[0] is the "/" entry because it was the first one added; the index string is captured by
  // value.
  routes[0].handler = [index](const Request&) { return Response{200, "application/json; charset=utf-8", index}; };

  std::string addr = HostPort(conf.Host, conf.Port);
  logx::Info("Starting dev http server at " + addr);
  return Serving(Listener::Start(conf.Host, conf.Port, std::move(routes)));
}

}  // namespace platform::diag
