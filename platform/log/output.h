#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "platform/log/rotate.h"

// Outputs of log lines. Request threads only copy a finished line into a
// bounded buffer; one writer thread per output does all I/O, in batches.
namespace platform::logx {

// Where a writer thread puts its lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes whole lines; returns how many of them could not be written.
  virtual size_t Write(std::string_view lines) = 0;
  virtual std::string Name() const = 0;
};

// Standard output or standard error.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  size_t Write(std::string_view lines) override;
  std::string Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

// One log file with its rotation. A file that disappears (or a directory
// removed under it) is created again at the next write; lines that cannot
// be written are counted, never waited for.
class FileSink : public Sink {
 public:
  FileSink(std::string dir, std::string base, RotateRule rule, Maintenance* maintenance);
  ~FileSink() override;
  // Creates the directory and opens the file.
  ::platform::Error Open();
  size_t Write(std::string_view lines) override;
  std::string Name() const override { return path_; }

 private:
  ::platform::Error Reopen(TimePoint now);
  void Rotate(TimePoint now);
  size_t WriteAll(std::string_view data);
  int DayOf(TimePoint t) const;

  std::string dir_;
  std::string base_;
  std::string path_;
  RotateRule rule_;
  Maintenance* maintenance_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t size_ = 0;
  TimePoint start_;
  int start_day_ = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

// Longest wait for writers when no deadline is given.
inline constexpr std::chrono::seconds kMaxWriterWait{5};

// A bounded line buffer drained by its own writer thread.
class Output {
 public:
  Output(std::unique_ptr<Sink> sink, size_t limit);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues one or more whole lines; false (and counted as dropped) when the
  // buffer is full or the output closed.
  bool Push(std::string_view lines);
  // Waits until everything queued before the call has been written, or
  // until `deadline`.
  void Flush(Deadline deadline);
  // Writes what is queued and stops the writer; later lines are dropped. A
  // writer stuck on a destination that takes nothing (a full or hung disk, a
  // pipe nobody reads) is waited for until `deadline` only, then left behind.
  void Close(Deadline deadline);

 private:
  void Run();
  void ReportDrops();

  std::unique_ptr<Sink> sink_;
  const size_t limit_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  platform::CondVar written_cv_;
  std::string pending_ ABSL_GUARDED_BY(mu_);
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;
  // Producers wake the writer when the queue reaches this size: 1 while it
  // is idle, a batch while it gathers lines, never while it writes.
  size_t wake_at_ ABSL_GUARDED_BY(mu_) = 1;
  int flush_waiters_ ABSL_GUARDED_BY(mu_) = 0;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<int64_t> dropped_{0};
  // Writer thread only.
  int64_t reported_dropped_ = 0;
  int64_t unreported_failed_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
  std::thread thread_;
};

}  // namespace platform::logx
