/*
 * Holds the process-wide logger. SetUp builds a Logger from a LogConf, opens its outputs (five
 * files, or stdout and stderr), installs it with an atomic swap and retires the previous logger.
 * Write loads the current logger, filters by level and stack cooldown, and cuts long content. It
 * encodes into a per-thread buffer and pushes the line to the output routed for its Kind, or into
 * a capture list for tests. Flush and Close drain the print output and the logger's outputs within
 * a deadline.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/core/text.h"
#include "platform/log/encode.h"
#include "platform/log/output.h"

namespace platform::logx {
namespace {

// Queue of one output: enough for bursts, small enough to bound memory.
constexpr size_t kQueueBytes = 4 << 20;
// A thread's line buffer is kept unless one entry made it larger than this.
constexpr size_t kKeepBufferBytes = 256 << 10;

// These values match the index of each name in ParseLevel's table: debug 0, info 1, error 2,
// severe 3.
enum Level { kLevelDebug, kLevelInfo, kLevelError, kLevelSevere };

struct Logger {
  explicit Logger(std::string_view time_format) : layout(time_format) {}

  int level = kLevelInfo;
  bool stat = true;
  // 0 means no limit, because Write cuts content only when this is above zero.
  uint32_t max_content = 0;
  // 0 or less turns the stack-entry cooldown off.
  int64_t stack_cooldown_ms = 0;
  TimeLayout layout;
  Encoder encoder;
  std::unique_ptr<Maintenance> maintenance;    // file modes only
  std::vector<Maintenance::Job> startup_jobs;  // clean-up once the logger can report failures
  std::vector<std::unique_ptr<Output>> outputs;
  // Indexed by static_cast<int>(Kind). It is left empty for capture loggers, which never read it.
  std::array<Output*, 8> route{};  // by Kind
  // Starts at INT64_MIN, so the first stack entry is always let through.
  std::atomic<int64_t> next_stack_ms{INT64_MIN};

  bool capture = false;
  platform::Mutex capture_mu;
  std::vector<std::string> captured ABSL_GUARDED_BY(capture_mu);

  // With level = error, debug, info and stat are rejected while error passes. Alert and severe
  // pass at any level, and stat also needs the stat flag.
  bool Allows(Kind kind) const {
    switch (kind) {
      case Kind::kDebug:
        return level <= kLevelDebug;
      case Kind::kInfo:
        return level <= kLevelInfo;
      case Kind::kStat:
        return stat && level <= kLevelInfo;
      case Kind::kError:
      case Kind::kSlow:
      case Kind::kStack:
        return level <= kLevelError;
      case Kind::kAlert:
      case Kind::kSevere:
        return true;
    }
    return false;
  }

  // Stack-trace entries are limited to one per cooldown.
  bool TakeStackTurn(std::chrono::system_clock::time_point now) {
    if (stack_cooldown_ms <= 0) {
      return true;
    }
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    int64_t next = next_stack_ms.load(std::memory_order_relaxed);
    // With a 1000 ms cooldown, a call at 5000 stores 6000 and returns true, a call at 5500 returns
    // false, and a call at 6000 returns true again. A failed exchange reloads `next`; if another
    // thread has already moved it past `ms`, the loop ends with false.
    while (ms >= next) {
      if (next_stack_ms.compare_exchange_weak(next, ms + stack_cooldown_ms, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void Shutdown(Deadline deadline) {
    for (auto& out : outputs) {
      out->Close(deadline);
    }
    if (maintenance) {
      maintenance->Close(deadline);
    }
  }
};

std::atomic<Logger*> g_logger{nullptr};
std::atomic<TimePointFn> g_now{nullptr};
platform::Mutex g_setup_mu;
std::optional<bool> g_terminal_override ABSL_GUARDED_BY(g_setup_mu);

// Replaced loggers are closed but never freed: a writer may still hold a
// pointer to one, and its outputs then just drop what it pushes.
void Retire(Logger* logger, Deadline deadline) {
  if (logger == nullptr) {
    return;
  }
  logger->Shutdown(deadline);
  // The vector sits behind a static pointer and is never destroyed, so Close run from atexit can
  // still add to it.
  static auto* retired = new std::vector<Logger*>;
  platform::MutexLock lock(g_setup_mu);
  retired->push_back(logger);
}

void Install(Logger* logger) {
  static std::once_flag at_exit;
  // The exit handler is registered once, at the first install.
  std::call_once(at_exit, [] { std::atexit([] { Close(); }); });
  Retire(g_logger.exchange(logger, std::memory_order_acq_rel), std::chrono::steady_clock::now() + kMaxWriterWait);
}

::platform::Error ParseLevel(const std::string& text, int* level) {
  static constexpr std::string_view kNames[] = {"debug", "info", "error", "severe"};
  for (int i = 0; i < 4; ++i) {
    if (text == kNames[i]) {
      *level = i;
      return OkError();
    }
  }
  return NewError("unknown log level: " + text);
}

bool ColorWanted() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_setup_mu) {
  // A test override takes the place of the isatty check. Setting NO_COLOR or TERM=dumb turns
  // colour off.
  bool terminal = g_terminal_override.has_value() ? *g_terminal_override : ::isatty(STDOUT_FILENO) == 1;
  const char* term = std::getenv("TERM");
  return terminal && std::getenv("NO_COLOR") == nullptr && !(term != nullptr && std::string_view(term) == "dumb");
}

// Everything but the outputs.
::platform::Result<std::unique_ptr<Logger>> NewLogger(const LogConf& conf) {
  auto logger = std::make_unique<Logger>(conf.TimeFormat.empty() ? TimeLayout::kDefault : conf.TimeFormat);
  if (::platform::Error err = ParseLevel(conf.Level, &logger->level); !err.ok()) {
    return err;
  }
  const std::optional<LogEncoding> encoding = ParseLogEncoding(conf.Encoding);
  if (!encoding) {
    return NewError("unknown log encoding: " + conf.Encoding);
  }
  logger->stat = conf.Stat;
  logger->max_content = conf.MaxContentLength;
  logger->stack_cooldown_ms = conf.StackCooldownMillis;
  // Points into the same heap-allocated Logger, which is never moved once made.
  logger->encoder.layout = &logger->layout;
  logger->encoder.json = *encoding == LogEncoding::kJson;
  return logger;
}

::platform::Result<std::string> FileDirectory(const LogConf& conf, LogMode mode) {
  if (mode == LogMode::kVolume && conf.ServiceName.empty()) {
    return NewError("log service name must be set");
  }
  if (conf.Path.empty()) {
    return NewError("log path must be set");
  }
  if (mode == LogMode::kFile) {
    return conf.Path;
  }
  char host[256] = {0};
  // Reading size - 1 bytes into a zeroed buffer keeps a terminating zero even if the name is cut
  // short.
  if (::gethostname(host, sizeof host - 1) != 0) {
    return NewError("log volume: cannot read the host name");
  }
  return conf.Path + "/" + conf.ServiceName + "/" + host;
}

::platform::Error OpenFiles(const LogConf& conf, LogMode mode, Logger* logger) {
  auto dir = FileDirectory(conf, mode);
  if (!dir.ok()) {
    return dir.error();
  }
  RotateRule rule;
  // Any value except "size" means daily here. Values other than "daily" and "size" are rejected a
  // few lines below.
  rule.daily = conf.Rotation != "size";
  // Sizes beyond what a file can reach mean the same as no limit.
  rule.max_bytes = conf.MaxSize > 0 && conf.MaxSize < (int64_t{1} << 40) ? conf.MaxSize << 20 : 0;
  rule.compress = conf.Compress;
  rule.keep_days = conf.KeepDays;
  rule.max_backups = conf.MaxBackups;
  if (conf.Rotation != "daily" && conf.Rotation != "size") {
    return NewError("unknown log rotation: " + conf.Rotation);
  }
  static constexpr std::string_view kFiles[] = {"access.log", "error.log", "severe.log", "slow.log", "stat.log"};
  logger->maintenance = std::make_unique<Maintenance>();
  std::vector<std::unique_ptr<FileSink>> sinks;
  for (std::string_view name : kFiles) {
    sinks.push_back(std::make_unique<FileSink>(dir.value(), std::string(name), rule, logger->maintenance.get()));
    // Every file is opened before any Output is made. On the first failure the sinks made so far
    // are dropped with the vector, and SetUp shuts the logger down.
    if (::platform::Error err = sinks.back()->Open(); !err.ok()) {
      return err;
    }
  }
  for (size_t i = 0; i < sinks.size(); ++i) {
    logger->startup_jobs.push_back({dir.value(), std::string(kFiles[i]), rule, {}});
    logger->outputs.push_back(std::make_unique<Output>(std::move(sinks[i]), kQueueBytes));
  }
  auto& r = logger->route;
  auto& o = logger->outputs;
  // The slots follow kFiles: access, error, severe, slow and stat.
  r[static_cast<int>(Kind::kDebug)] = r[static_cast<int>(Kind::kInfo)] = o[0].get();
  r[static_cast<int>(Kind::kError)] = r[static_cast<int>(Kind::kAlert)] = r[static_cast<int>(Kind::kStack)] =
      o[1].get();
  r[static_cast<int>(Kind::kSevere)] = o[2].get();
  r[static_cast<int>(Kind::kSlow)] = o[3].get();
  r[static_cast<int>(Kind::kStat)] = o[4].get();
  return OkError();
}

}  // namespace

std::chrono::system_clock::time_point Now() {
  TimePointFn fn = g_now.load(std::memory_order_relaxed);
  // A clock set by a test takes priority over the system clock.
  return fn != nullptr ? fn() : std::chrono::system_clock::now();
}

void SetClockForTest(TimePointFn now) {
  g_now.store(now, std::memory_order_relaxed);
}

void SetTerminalForTest(std::optional<bool> is_terminal) {
  platform::MutexLock lock(g_setup_mu);
  g_terminal_override = is_terminal;
}

::platform::Error SetUp(const LogConf& conf) {
  auto made = NewLogger(conf);
  if (!made.ok()) {
    return made.error();
  }
  std::unique_ptr<Logger> logger = std::move(made.value());
  const std::optional<LogMode> mode = ParseLogMode(conf.Mode);
  // A mode that fails to parse matches none of these branches and falls through to the "unknown
  // log mode" error.
  if (mode == LogMode::kFile || mode == LogMode::kVolume) {
    if (::platform::Error err = OpenFiles(conf, *mode, logger.get()); !err.ok()) {
      logger->Shutdown(std::chrono::steady_clock::now() + kMaxWriterWait);
      return err;
    }
  } else if (mode == LogMode::kConsole) {
    {
      platform::MutexLock lock(g_setup_mu);
      // Colour applies only to plain encoding, and only when ColorWanted agrees.
      logger->encoder.color = !logger->encoder.json && ColorWanted();
    }
    logger->outputs.push_back(std::make_unique<Output>(std::make_unique<FdSink>(STDOUT_FILENO, "stdout"), kQueueBytes));
    logger->outputs.push_back(std::make_unique<Output>(std::make_unique<FdSink>(STDERR_FILENO, "stderr"), kQueueBytes));
    // Debug, info and stat go to stdout; every other kind goes to stderr.
    for (Kind k : {Kind::kDebug, Kind::kInfo, Kind::kStat}) {
      logger->route[static_cast<int>(k)] = logger->outputs[0].get();
    }
    for (Kind k : {Kind::kError, Kind::kSlow, Kind::kStack, Kind::kAlert, Kind::kSevere}) {
      logger->route[static_cast<int>(k)] = logger->outputs[1].get();
    }
  } else {
    return NewError("unknown log mode: " + conf.Mode);
  }
  // Ownership passes to g_logger, and a retired logger is never freed.
  Logger* installed = logger.release();
  Install(installed);
  // Clean-up jobs run only after install, so a failure they log reaches the new outputs.
  for (auto& job : installed->startup_jobs) {
    installed->maintenance->Submit(std::move(job));
  }
  installed->startup_jobs.clear();
  return OkError();
}

void SetUpForTest(const LogConf& conf) {
  auto made = NewLogger(conf);
  if (!made.ok()) {
    // A config that does not parse falls back to LogConf defaults, so a test logger is always
    // installed.
    made = NewLogger(LogConf{});
  }
  // With capture on and no outputs, Write stores each line instead of routing it.
  made.value()->capture = true;
  {
    platform::MutexLock lock(g_setup_mu);
    made.value()->encoder.color = !made.value()->encoder.json && ColorWanted();
  }
  Install(made.value().release());
}

std::vector<std::string> TakeCapturedForTest() {
  std::vector<std::string> lines;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr && logger->capture) {
    platform::MutexLock lock(logger->capture_mu);
    // The swap hands the lines to the caller and leaves the capture list empty.
    lines.swap(logger->captured);
  }
  return lines;
}

namespace {

// Created at the first line; lives until the process ends (its destructor
// writes what is still queued).
std::atomic<Output*> g_prints{nullptr};

Output& Prints() {
  // Built on the first Print. Before that g_prints is null, and FlushPrints does nothing.
  static Output prints(std::make_unique<FdSink>(STDOUT_FILENO, "stdout"), kQueueBytes);
  g_prints.store(&prints, std::memory_order_release);
  return prints;
}

void FlushPrints(Deadline deadline) {
  if (Output* prints = g_prints.load(std::memory_order_acquire)) {
    prints->Flush(deadline);
  }
}

}  // namespace

void Print(std::string_view lines) {
  Prints().Push(lines);
}

void Close(std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  FlushPrints(deadline);
  // Swapping in null makes later Write calls return early. Prints are flushed first with the same
  // deadline.
  Retire(g_logger.exchange(nullptr, std::memory_order_acq_rel), deadline);
}

void Flush() {
  Deadline deadline = std::chrono::steady_clock::now() + kMaxWriterWait;
  FlushPrints(deadline);
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    return;
  }
  for (auto& out : logger->outputs) {
    out->Flush(deadline);
  }
  if (logger->maintenance) {
    // Maintenance may log while it runs, for example a failed clean-up. A second round of output
    // flushes, each with a fresh deadline, writes those entries too.
    logger->maintenance->Flush();
    for (auto& out : logger->outputs) {
      out->Flush(std::chrono::steady_clock::now() + kMaxWriterWait);
    }
  }
}

bool Enabled(Kind kind) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->Allows(kind);
}

void Write(Kind kind, const ContextPtr* ctx, std::string_view content, const Extras* extras, const Loc& loc) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->Allows(kind)) {
    return;
  }
  Entry e;
  e.kind = kind;
  e.time = Now();
  // The cooldown is checked after the level filter and uses the entry's own time, so a filtered
  // stack entry does not use up a turn.
  if (kind == Kind::kStack && !logger->TakeStackTurn(e.time)) {
    return;
  }
  e.content = content;
  if (logger->max_content > 0 && content.size() > logger->max_content) {
    // Content is cut at CutPoint(content, max_content), and the entry is marked with truncated =
    // true.
    e.content = content.substr(0, CutPoint(content, logger->max_content));
    e.truncated = true;
  }
  e.file = loc.file_name();
  e.line = loc.line();
  if (ctx != nullptr && *ctx != nullptr) {
    // The span stays owned by the context and is read only during this call. Encode checks valid()
    // before using it.
    e.span = &(*ctx)->Span();
  }
  e.extras = extras;

  // The buffer is reused for every entry this thread writes, so most entries allocate nothing.
  thread_local std::string line;
  line.clear();
  logger->encoder.Encode(line, e);
  if (logger->capture) {
    platform::MutexLock lock(logger->capture_mu);
    logger->captured.push_back(line);
  } else {
    logger->route[static_cast<int>(kind)]->Push(line);
  }
  // One large entry would otherwise keep its capacity for the life of the thread, so a buffer
  // above 256 KiB is released.
  if (line.capacity() > kKeepBufferBytes) {
    std::string().swap(line);
  }
}

}  // namespace platform::logx
