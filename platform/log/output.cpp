#include "platform/log/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/log/log.h"
#include "platform/log/timefmt.h"

namespace platform::logx {
namespace {

constexpr size_t kBatchBytes = 256 << 10;
// Each round of gathering costs the writer a wait, a write and a look at the
// file: at 10 ms a busy service pays them a hundred times a second per file,
// not once every few requests, and a line still reaches its file within a
// blink (Flush and Close do not wait for it).
constexpr auto kGatherTime = std::chrono::milliseconds(10);

std::atomic<int64_t> g_dropped{0};
std::atomic<int64_t> g_failed{0};

size_t CountLines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Writes as much as the descriptor takes; returns the lines not (fully)
// written and adds the bytes written to `*written`.
size_t WriteFully(int fd, std::string_view data, int64_t* written) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written != nullptr) {
    *written += static_cast<int64_t>(off);
  }
  return CountLines(data.substr(off));
}

::platform::Error MkdirAll(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') {
      continue;
    }
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return NewError("mkdir " + prefix + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return NewError("mkdir " + dir + ": " + std::strerror(ENOTDIR));
  }
  return OkError();
}

}  // namespace

int64_t DroppedEntries() {
  return g_dropped.load(std::memory_order_relaxed);
}
int64_t FailedEntries() {
  return g_failed.load(std::memory_order_relaxed);
}

size_t FdSink::Write(std::string_view lines) {
  return WriteFully(fd_, lines, nullptr);
}

FileSink::FileSink(std::string dir, std::string base, RotateRule rule, Maintenance* maintenance)
    : dir_(std::move(dir)), base_(std::move(base)), path_(dir_ + "/" + base_), rule_(rule), maintenance_(maintenance) {}

FileSink::~FileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

::platform::Error FileSink::Open() {
  return Reopen(Now());
}

int FileSink::DayOf(TimePoint t) const {
  TimeParts p = LocalParts(t);
  return p.year * 10000 + p.month * 100 + p.day;
}

::platform::Error FileSink::Reopen(TimePoint now) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (::platform::Error err = MkdirAll(dir_); !err.ok()) {
    return err;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    return NewError("open " + path_ + ": " + std::strerror(errno));
  }
  struct stat st {};
  ::fstat(fd_, &st);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  // A file kept from an earlier run was started no later than its last write.
  start_ = now;
  if (size_ > 0) {
    auto mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
    start_ = std::min(now, mtime);
  }
  start_day_ = DayOf(start_);
  return OkError();
}

void FileSink::Rotate(TimePoint now) {
  std::string backup = BackupPath(dir_, base_, rule_, start_);
  ::close(fd_);
  fd_ = -1;
  bool moved = ::rename(path_.c_str(), backup.c_str()) == 0;
  // A file that cannot be reopened leaves fd_ closed: its lines are counted
  // as dropped, and the next write tries again.
  Reopen(now).IgnoreError();
  if (moved && maintenance_ != nullptr) {
    maintenance_->Submit({dir_, base_, rule_, backup});
  }
}

size_t FileSink::WriteAll(std::string_view data) {
  if (fd_ < 0) {
    return CountLines(data);
  }
  return WriteFully(fd_, data, &size_);
}

size_t FileSink::Write(std::string_view lines) {
  TimePoint now = Now();
  struct stat st;
  if (fd_ < 0 || ::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    Reopen(now).IgnoreError();  // as in Rotate
  }
  if (fd_ < 0) {
    return CountLines(lines);
  }
  if (rule_.daily) {
    if (DayOf(now) != start_day_) {
      Rotate(now);
    }
    return WriteAll(lines);
  }
  const int64_t max = rule_.max_bytes;
  if (max <= 0 || size_ + static_cast<int64_t>(lines.size()) <= max) {
    return WriteAll(lines);
  }
  // Rotate before the first line that would take the file past its limit;
  // a line longer than the limit goes alone into a fresh file.
  size_t lost = 0;
  size_t chunk = 0;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t nl = lines.find('\n', pos);
    size_t next = nl == std::string_view::npos ? lines.size() : nl + 1;
    int64_t pending = static_cast<int64_t>(pos - chunk);
    if (size_ + pending > 0 && size_ + pending + static_cast<int64_t>(next - pos) > max) {
      lost += WriteAll(lines.substr(chunk, pos - chunk));
      chunk = pos;
      if (size_ > 0) {
        Rotate(now);
      }
    }
    pos = next;
  }
  return lost + WriteAll(lines.substr(chunk));
}

Output::Output(std::unique_ptr<Sink> sink, size_t limit)
    : sink_(std::move(sink)), limit_(limit), thread_([this] { Run(); }) {}

Output::~Output() {
  Close(std::chrono::steady_clock::now() + kMaxWriterWait);
}

bool Output::Push(std::string_view lines) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closing_ || (!pending_.empty() && pending_.size() + lines.size() > limit_)) {
    lock.unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  size_t before = pending_.size();
  pending_.append(lines);
  ++pushed_;
  bool wake = before < wake_at_ && pending_.size() >= wake_at_;
  if (wake) {
    wake_at_ = SIZE_MAX;
  }
  lock.unlock();
  if (wake) {
    cv_.notify_one();
  }
  return true;
}

void Output::Flush(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = pushed_;
  ++flush_waiters_;
  cv_.notify_one();
  written_cv_.wait_until(lock, deadline, [&] { return written_ >= target || stopped_; });
  --flush_waiters_;
}

void Output::Close(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  cv_.notify_one();
  bool stopped = written_cv_.wait_until(lock, deadline, [&] { return stopped_; });
  std::string().swap(pending_);
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    stopped ? thread_.join() : thread_.detach();
  }
}

void Output::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  // Lines came in during the last gathering: the next ones are gathered for
  // the same time without a producer having to wake the writer, so a steady
  // flow costs one wake-up per write instead of two.
  bool flowing = false;
  auto gathered = [&] { return closing_ || flush_waiters_ > 0 || pending_.size() >= kBatchBytes; };
  while (true) {
    if (!flowing && pending_.empty() && !closing_) {
      wake_at_ = 1;
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return !pending_.empty() || closing_; });
    }
    // Let a few more lines arrive so that one write carries many of them.
    if ((flowing || !pending_.empty()) && !gathered()) {
      wake_at_ = kBatchBytes;
      cv_.wait_for(lock, kGatherTime, gathered);
    }
    flowing = !pending_.empty();
    wake_at_ = SIZE_MAX;
    if (pending_.empty()) {
      if (closing_) {
        break;
      }
      lock.unlock();
      ReportDrops();
      lock.lock();
      continue;
    }
    batch.swap(pending_);
    uint64_t seq = pushed_;
    lock.unlock();
    size_t lost = sink_->Write(batch);
    if (lost > 0) {
      g_failed.fetch_add(static_cast<int64_t>(lost), std::memory_order_relaxed);
      unreported_failed_ += static_cast<int64_t>(lost);
    } else if (unreported_failed_ > 0) {
      Error(std::to_string(unreported_failed_) + " log entries could not be written to " + sink_->Name());
      unreported_failed_ = 0;
    }
    batch.clear();
    if (batch.capacity() > 2 * limit_) {
      batch.shrink_to_fit();
    }
    ReportDrops();
    lock.lock();
    written_ = seq;
    written_cv_.notify_all();
  }
  stopped_ = true;
  written_cv_.notify_all();
}

void Output::ReportDrops() {
  int64_t dropped = dropped_.load(std::memory_order_relaxed);
  auto now = std::chrono::steady_clock::now();
  if (dropped > reported_dropped_ && now - last_drop_report_ >= std::chrono::seconds(1)) {
    Error(std::to_string(dropped - reported_dropped_) + " log entries dropped, the queue of " + sink_->Name() +
          " was full");
    reported_dropped_ = dropped;
    last_drop_report_ = now;
  }
}

}  // namespace platform::logx
