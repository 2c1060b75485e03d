/*
 * Names, compresses and prunes rotated log files, and runs that work on one background thread.
 * BackupPath picks a free name for a file being moved aside, IsBackupOf recognizes such names
 * during a directory scan, GzipFile replaces a rotated file with a compressed copy built in a
 * temporary file, and CleanUp deletes backups past the rule's age or count. Maintenance queues
 * jobs under one mutex; its thread runs them in submission order, optionally compressing and then
 * always cleaning up, and counts finished jobs so that Flush can wait for a snapshot of the
 * submitted count.
 */
#include "platform/log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/timefmt.h"

namespace platform::logx {
namespace {

// Uses lstat, so a dangling symlink still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Splits at the last dot: "access.log" gives {"access", ".log"}, "a.tar.gz" gives {"a.tar",
// ".gz"}; no dot, or only a leading one as in ".env", leaves no extension.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view base) {
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {base, {}};
  }
  return {base.substr(0, dot), base.substr(dot)};
}

// Reads errno when called, so callers build the text before any close or unlink that could
// overwrite errno.
std::string SysError(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string BackupPath(const std::string& dir, std::string_view base, const RotateRule& rule, TimePoint start) {
  // Through the TimeLayout tokens, "2006-01-02" gives a zero-padded local date such as 2024-03-05.
  static const TimeLayout kDate("2006-01-02");
  static const TimeLayout kStamp(TimeLayout::kRfc3339);
  auto [stem, ext] = SplitExtension(base);
  std::string head = dir + "/";
  std::string tail;
  if (rule.daily) {
    head.append(base).append("-").append(kDate.Format(start));
  } else {
    head.append(stem).append("-").append(kStamp.Format(start));
    tail = ext;
  }
  std::string path = head + tail;
  // Checking the ".gz" name too keeps an already compressed backup from being reused; a taken
  // "x.log-2024-03-05" becomes "x.log-2024-03-05.1", then ".2", with the counter before the
  // extension under the size rule.
  for (int n = 1; Exists(path) || Exists(path + ".gz"); ++n) {
    path = head + "." + std::to_string(n) + tail;
  }
  return path;
}

bool IsBackupOf(std::string_view entry, std::string_view base, const RotateRule& rule) {
  // Skips GzipFile's in-progress temporaries so CleanUp never counts or deletes them.
  if (entry.ends_with(".tmp")) {
    return false;
  }
  if (rule.daily) {
    // Requires base, a '-' and at least one more character, so the live file itself never matches.
    return entry.size() > base.size() + 1 && entry.starts_with(base) && entry[base.size()] == '-';
  }
  auto [stem, ext] = SplitExtension(base);
  if (entry.size() <= stem.size() + 1 || !entry.starts_with(stem) || entry[stem.size()] != '-') {
    return false;
  }
  std::string gz = std::string(ext) + ".gz";
  return entry.ends_with(ext) || entry.ends_with(gz);
}

::platform::Error GzipFile(const std::string& file) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return NewError(SysError("open", file));
  }
  struct stat st {};
  ::fstat(in, &st);
  std::string target = file + ".gz";
  std::string tmp = target + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    std::string text = SysError("create", tmp);
    ::close(in);
    return NewError(text);
  }
  std::vector<char> buf(256 * 1024);
  std::string failure;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failure = SysError("read", file);
      break;
    }
    if (n == 0) {
      break;
    }
    // gzwrite returns the bytes it accepted; anything short of n is treated as a failure.
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      failure = "write " + tmp + ": compression failed";
      break;
    }
  }
  ::close(in);
  // gzclose runs even after a failure so the handle is released; its own error is kept only if
  // nothing failed earlier.
  if (gzclose(out) != Z_OK && failure.empty()) {
    failure = "close " + tmp + ": compression failed";
  }
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return NewError(failure);
  }
  // Copies the original access and modification times so CleanUp's age test sees the rotation
  // time, not the compression time.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  // Renaming only after a complete write means a ".gz" name never holds a partial file.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string text = SysError("rename", tmp);
    ::unlink(tmp.c_str());
    return NewError(text);
  }
  // The original goes last; if that fails, both copies stay and the error is returned.
  if (::unlink(file.c_str()) != 0) {
    return NewError(SysError("remove", file));
  }
  return OkError();
}

::platform::Error CleanUp(const std::string& dir, std::string_view base, const RotateRule& rule, TimePoint now) {
  // The backup count applies only to size rotation; daily backups are pruned by age alone.
  bool by_count = !rule.daily && rule.max_backups > 0;
  if (rule.keep_days <= 0 && !by_count) {
    return OkError();
  }
  struct Backup {
    std::string path;
    TimePoint mtime;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsBackupOf(name, base, rule)) {
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      continue;
    }
    auto mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    backups.push_back({it->path().string(), mtime});
  }
  if (ec) {
    return NewError("read directory " + dir + ": " + ec.message());
  }
  // Newest first; what lies beyond the count or the age limit goes.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.path > b.path; });
  // Ages beyond a century are kept forever (and stay clear of overflow).
  const bool by_age = rule.keep_days > 0 && rule.keep_days <= 36500;
  // With keep_days 7 the cutoff is now minus 168 hours; without an age limit it is the minimum
  // time, so nothing counts as too old.
  auto cutoff = by_age ? now - std::chrono::hours(24) * rule.keep_days : TimePoint::min();
  std::string failures;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_old = by_age && backups[i].mtime < cutoff;
    // Backups are sorted newest first, so with max_backups 3 indexes 3 and up go.
    bool too_many = by_count && i >= static_cast<size_t>(rule.max_backups);
    if (!too_old && !too_many) {
      continue;
    }
    std::error_code rm;
    // remove returns false without an error when the file is already gone; only real errors are
    // joined with "; ", and the loop keeps going.
    if (!std::filesystem::remove(backups[i].path, rm) && rm) {
      failures += (failures.empty() ? "" : "; ") + ("remove " + backups[i].path + ": " + rm.message());
    }
  }
  return failures.empty() ? OkError() : NewError(failures);
}

// thread_ is declared last, so the mutex, conditions and queue exist before Run starts.
Maintenance::Maintenance() : thread_([this] { Run(); }) {}

Maintenance::~Maintenance() {
  Close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// Jobs are silently dropped once closing or when 256 are already queued; the notify happens after
// unlocking.
void Maintenance::Submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || jobs_.size() >= kMaxJobs) {
      return;
    }
    jobs_.push_back(std::move(job));
    ++submitted_;
  }
  cv_.notify_one();
}

void Maintenance::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = submitted_;
  // Also returns once the thread has stopped, so a Flush after Close does not hang.
  done_cv_.wait(lock, [&] { return finished_ >= target || stopped_; });
}

void Maintenance::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  cv_.notify_one();
  // Run exits only with an empty queue, so queued jobs still run; if the deadline passes, the
  // thread is detached rather than joined.
  bool stopped = done_cv_.wait_until(lock, deadline, [&] { return stopped_; });
  lock.unlock();
  // Skips joining from the maintenance thread itself, which would block forever, and any second
  // Close finds the thread no longer joinable.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    stopped ? thread_.join() : thread_.detach();
  }
}

void Maintenance::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) {
      break;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run without the lock, so Submit and Flush are not held up by gzip or a directory scan.
    lock.unlock();
    Execute(job);
    lock.lock();
    ++finished_;
    done_cv_.notify_all();
  }
  stopped_ = true;
  done_cv_.notify_all();
}

void Maintenance::Execute(const Job& job) {
  // Compression comes before clean-up so the new ".gz" is already counted; errors are logged, and
  // clean-up runs even after a failed compression.
  if (!job.rotated.empty() && job.rule.compress) {
    if (::platform::Error err = GzipFile(job.rotated); !err.ok()) {
      Error("failed to compress log file, error: " + ErrorText(err));
    }
  }
  if (::platform::Error err = CleanUp(job.dir, job.base, job.rule, Now()); !err.ok()) {
    Error("failed to delete outdated log files, error: " + ErrorText(err));
  }
}

}  // namespace platform::logx
