#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/error.h"
#include "platform/core/mutex.h"

// Rotated log files: their names, compression and clean-up. The slow parts
// run on a maintenance thread so that no writer waits for gzip or a
// directory scan.
namespace platform::logx {

struct RotateRule {
  bool daily = true;        // else by size
  int64_t max_bytes = 0;    // size rule: 0 never rotates
  bool compress = false;    // gzip rotated files
  int64_t keep_days = 0;    // > 0: delete rotated files older than this
  int64_t max_backups = 0;  // size rule, > 0: keep at most this many rotated files
};

using TimePoint = std::chrono::system_clock::time_point;

// Where `dir`/`base` goes when rotated after being started at `start`:
// daily "access.log-2024-03-05", by size "access-2024-03-05T14:07:09+08:00.log".
// A name already taken gets a counter (".1", ".2", ...) before the extension.
std::string BackupPath(const std::string& dir, std::string_view base, const RotateRule& rule, TimePoint start);
// Whether a directory entry is a rotated file of `base` under `rule`.
bool IsBackupOf(std::string_view entry, std::string_view base, const RotateRule& rule);
// Compresses `file` into `file`.gz (keeping its modification time) and
// removes it.
::platform::Error GzipFile(const std::string& file);
// Removes rotated files of `base` that are older than the rule keeps or
// beyond its backup count.
::platform::Error CleanUp(const std::string& dir, std::string_view base, const RotateRule& rule, TimePoint now);

// Runs compression and clean-up jobs in order on one thread.
class Maintenance {
 public:
  struct Job {
    std::string dir;
    std::string base;
    RotateRule rule;
    std::string rotated;  // just rotated file (to compress), or empty
  };

  Maintenance();
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  void Submit(Job job);
  // Waits until every job submitted before the call has run.
  void Flush();
  // Runs the remaining jobs and stops the thread, waiting for it until
  // `deadline`: compressing at exit must not keep the process alive.
  void Close(std::chrono::steady_clock::time_point deadline);

 private:
  void Run();
  static void Execute(const Job& job);

  static constexpr size_t kMaxJobs = 256;
  platform::Mutex mu_;
  platform::CondVar cv_;
  platform::CondVar done_cv_;
  std::deque<Job> jobs_ ABSL_GUARDED_BY(mu_);
  uint64_t submitted_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t finished_ ABSL_GUARDED_BY(mu_) = 0;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace platform::logx
