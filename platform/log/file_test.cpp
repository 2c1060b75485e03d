/*
 * Tests file and volume modes end to end. Each test sets the logger up from a LogConf, writes
 * through the public logging calls, then flushes or closes and reads the files back. A fake clock
 * controls the daily and size rotation times and the backup names. Helpers list rotated backups by
 * prefix, decompress gzip backups and set modification times so that clean-up by age can be
 * tested. The fixture fixes the time zone and the clock and closes the logger after each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/test_util.h"

namespace platform::logx {
namespace {

namespace fs = std::filesystem;
using testing::FakeNow;
using testing::Lines;
using testing::ReadAll;
using testing::UtcNanos;

std::string Gunzip(const fs::path& p) {
  // "<not gzip>" is returned only when gzopen fails to open the file.
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) {
    return "<not gzip>";
  }
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    out.append(buf, n);
  }
  gzclose(f);
  return out;
}

mode_t Umask() {
  // umask can only be read by setting it, so this sets it to 0 and then restores the old value.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::map<std::string, fs::path> Backups(const fs::path& dir, const std::string& prefix) {
  // The map is keyed by name, so timestamped backups come out oldest first.
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      out[name] = e.path();
    }
  }
  return out;
}

void SetMtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Sets both access and modification time to the same whole second.
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetTimeZone("UTC0");
    // Fixes the clock at 06:07:09 UTC; the size-rotation file names below depend on this time.
    testing::fake_now_ns = UtcNanos(2024, 3, 5, 6, 7, 9, 0);
    SetClockForTest(FakeNow);
    dir_ = tmp_.path() / "logs";
    conf_.Mode = "file";
    conf_.Path = dir_.string();
  }
  void TearDown() override {
    // Closes the global logger so that the next test sets up from scratch.
    Close();
    SetClockForTest(nullptr);
  }

  testing::TempDir tmp_;
  fs::path dir_;
  LogConf conf_;
};

TEST_F(FileLogTest, CreatesTheDirectoryAndRoutesEachKindToItsFile) {
  dir_ = tmp_.path() / "a" / "b";
  conf_.Path = dir_.string();
  conf_.Level = "debug";
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  Debug("d");
  Info("i");
  Error("e");
  Alert("a");
  Stack("s");
  Severe("f");
  Slow("w");
  Stat("t");
  Flush();
  // The new directory gets 0755 and each file gets 0666, both reduced by the process umask.
  EXPECT_EQ(fs::status(dir_).permissions(), static_cast<fs::perms>(0755 & ~Umask()));
  // Debug and info go to access.log; error, alert and stack go to error.log. This matches the
  // routing table in OpenFiles.
  const std::map<std::string, std::vector<std::string>> want = {
      {"access.log", {"d", "i"}}, {"error.log", {"e", "a", "s"}}, {"severe.log", {"f"}}, {"slow.log", {"w"}},
      {"stat.log", {"t"}},
  };
  for (const auto& [file, contents] : want) {
    SCOPED_TRACE(file);
    EXPECT_EQ(fs::status(dir_ / file).permissions(), static_cast<fs::perms>(0666 & ~Umask()));
    auto lines = Lines(ReadAll(dir_ / file));
    ASSERT_EQ(lines.size(), contents.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("\"content\":\"" + contents[i] + "\""), std::string::npos) << lines[i];
    }
  }
}

TEST_F(FileLogTest, DailyRotationAtTheFirstWriteOfANewDay) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    // Each pass uses a fresh directory, so backups from the plain pass are not counted in the
    // compressed pass.
    testing::TempDir tmp;
    conf_.Path = (tmp.path() / "logs").string();
    conf_.Compress = compress;
    // The first entry is 100 ms before midnight and the second 100 ms after it. The backup is
    // named after the day it covers.
    testing::fake_now_ns = UtcNanos(2024, 3, 5, 23, 59, 59, 900);
    ASSERT_TRUE(logx::SetUp(conf_).ok());
    Info("day one");
    Flush();
    testing::fake_now_ns = UtcNanos(2024, 3, 6, 0, 0, 0, 100);
    Info("day two");
    Flush();
    fs::path dir = conf_.Path;
    auto backups = Backups(dir, "access.log-");
    ASSERT_EQ(backups.size(), 1u);
    std::string name = compress ? "access.log-2024-03-05.gz" : "access.log-2024-03-05";
    ASSERT_EQ(backups.begin()->first, name);
    std::string old = compress ? Gunzip(backups.begin()->second) : ReadAll(backups.begin()->second);
    auto old_lines = Lines(old);
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_NE(old_lines[0].find("day one"), std::string::npos);
    auto current = Lines(ReadAll(dir / "access.log"));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(current[0].find("day two"), std::string::npos);
    // Files without writes that day stay as they are.
    EXPECT_TRUE(Backups(dir, "error.log-").empty());
    Close();
  }
}

// Writes `count` numbered entries of about 1 KiB, moving the clock one second
// every 100 entries; returns the numbers found in `text`, in order.
void WriteNumbered(int count) {
  std::string pad(1000, 'x');
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0) {
      Flush();
      // The clock moves one second every 100 entries, so size-rotated files get distinct names.
      // The flush before each move writes the earlier entries under the old time.
      testing::fake_now_ns += 1'000'000'000;
    }
    Info("#" + std::to_string(i) + "#" + pad);
  }
  Flush();
}

std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  for (const std::string& line : Lines(text)) {
    size_t at = line.find('#');
    // stoi stops at the second '#', so only the entry number is read.
    out.push_back(std::stoi(line.substr(at + 1)));
  }
  return out;
}

TEST_F(FileLogTest, SizeRotationKeepsEveryFileUnderTheLimit) {
  conf_.Rotation = "size";
  // MaxSize counts MiB, so each file may hold 1 << 20 bytes. About 2.5 MiB of entries gives two
  // full backups plus the current file.
  conf_.MaxSize = 1;
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  WriteNumbered(2500);
  auto backups = Backups(dir_, "access-");
  ASSERT_EQ(backups.size(), 2u);
  // The first file was started at set-up, one second before the first entry.
  EXPECT_EQ(backups.begin()->first, "access-2024-03-05T06:07:09Z.log");
  std::vector<int> all;
  for (const auto& [file, path] : backups) {
    SCOPED_TRACE(file);
    ASSERT_EQ(file.size(), std::string("access-2024-03-05T06:07:09Z.log").size());
    // 2500 entries cover 25 seconds from 06:07:09, so all names stay in the same minute and differ
    // only in their two seconds digits.
    EXPECT_EQ(file.substr(0, 24), "access-2024-03-05T06:07:");
    EXPECT_EQ(file.substr(26), "Z.log");
    EXPECT_LE(fs::file_size(path), 1u << 20);
    // Each backup is within 2000 bytes of the limit, so a file is rotated only when the next entry
    // of about 1 KiB would not fit.
    EXPECT_GT(fs::file_size(path), (1u << 20) - 2000);
    auto n = Numbers(ReadAll(path));
    all.insert(all.end(), n.begin(), n.end());
  }
  auto rest = Numbers(ReadAll(dir_ / "access.log"));
  all.insert(all.end(), rest.begin(), rest.end());
  // Reading the backups in name order, then the current file, must give every number once and in
  // order.
  ASSERT_EQ(all.size(), 2500u);
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(all[i], i);
  }
}

TEST_F(FileLogTest, MaxBackupsKeepsTheNewestCompressedFiles) {
  conf_.Rotation = "size";
  conf_.MaxSize = 1;
  // About 4.4 MiB gives four rotations, but only the two newest compressed backups may remain.
  conf_.MaxBackups = 2;
  conf_.Compress = true;
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  WriteNumbered(4500);
  auto backups = Backups(dir_, "access-");
  ASSERT_EQ(backups.size(), 2u);
  std::vector<int> kept;
  for (const auto& [file, path] : backups) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(file.ends_with(".log.gz"));
    auto n = Numbers(Gunzip(path));
    ASSERT_FALSE(n.empty());
    kept.insert(kept.end(), n.begin(), n.end());
  }
  auto rest = Numbers(ReadAll(dir_ / "access.log"));
  ASSERT_FALSE(rest.empty());
  // The newest backup ends right where the current file begins, so no entries were lost between
  // them.
  EXPECT_EQ(kept.back() + 1, rest.front());
  EXPECT_EQ(rest.back(), 4499);
  EXPECT_GT(kept.front(), 0);  // the oldest file is gone
}

TEST_F(FileLogTest, KeepDaysRemovesOldRotatedFilesOnly) {
  // This test uses the real clock, because clean-up compares it with file modification times.
  auto now = std::chrono::system_clock::now();
  testing::fake_now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  fs::create_directories(dir_);
  struct File {
    const char* name;
    int age_days;
    bool kept;
  };
  // Only names of rotated files older than KeepDays are removed. notes.txt and the live access.log
  // stay despite their age, and the one-day-old backup is kept.
  const File files[] = {
      {"access.log-2024-01-01", 40, false},
      {"access.log-2024-03-04", 1, true},
      {"error.log-2024-01-01.gz", 40, false},
      {"notes.txt", 40, true},
      {"access.log", 40, true},
  };
  for (const File& f : files) {
    std::ofstream(dir_ / f.name) << "old\n";
    SetMtime(dir_ / f.name, now - std::chrono::hours(24 * f.age_days));
  }
  conf_.KeepDays = 7;
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  Flush();
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(dir_ / f.name), f.kept);
  }
  // An empty error.log shows that the clean-up reported no failure.
  EXPECT_TRUE(ReadAll(dir_ / "error.log").empty());
}

TEST_F(FileLogTest, FailedCleanUpIsLogged) {
  auto now = std::chrono::system_clock::now();
  testing::fake_now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  fs::path stuck = dir_ / "access.log-2000-01-01";
  // A non-empty directory with a backup's name cannot be deleted, so the clean-up fails and logs
  // exactly one error.
  fs::create_directories(stuck);
  std::ofstream(stuck / "inside") << "x";
  SetMtime(stuck, now - std::chrono::hours(24 * 30));
  conf_.KeepDays = 1;
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  // This single Flush also drains the error that maintenance logs, through the second round of
  // output flushes in Flush.
  Flush();
  auto lines = Lines(ReadAll(dir_ / "error.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"content\":\"failed to delete outdated log files, error: remove " + stuck.string()),
            std::string::npos)
      << lines[0];
}

TEST_F(FileLogTest, VolumeModeWritesUnderServiceAndHost) {
  conf_.Mode = "volume";
  conf_.ServiceName = "action-api";
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  Info("in the volume");
  Flush();
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Volume mode writes to Path/ServiceName/<host name>.
  auto lines = Lines(ReadAll(dir_ / "action-api" / host / "access.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("in the volume"), std::string::npos);
}

TEST_F(FileLogTest, UncreatableDirectoryFailsSetUp) {
  std::ofstream(tmp_.path() / "plain-file") << "x";
  // Creating a directory below a regular file fails with ENOTDIR, and SetUp returns that error
  // text.
  conf_.Path = (tmp_.path() / "plain-file" / "logs").string();
  auto err = logx::SetUp(conf_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorText(err), "mkdir " + conf_.Path + ": Not a directory");
}

TEST_F(FileLogTest, RemovedDirectoryIsCreatedAgain) {
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  Info("before");
  Flush();
  // The next write creates the directory and file again, so only "after" is in the new file.
  fs::remove_all(dir_);
  Info("after");
  Flush();
  auto lines = Lines(ReadAll(dir_ / "access.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after"), std::string::npos);
}

TEST_F(FileLogTest, FullDiskIsCountedAndReportedWhenWritingWorksAgain) {
  fs::create_directories(dir_);
  // Every write to /dev/full fails, so each entry is counted in FailedEntries and error.log stays
  // empty while writes fail.
  fs::create_symlink("/dev/full", dir_ / "access.log");
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  int64_t failed = FailedEntries();
  for (int i = 0; i < 3; ++i) {
    Info("lost");
    Flush();
  }
  EXPECT_EQ(FailedEntries() - failed, 3);
  EXPECT_TRUE(ReadAll(dir_ / "error.log").empty());
  // Once the link is gone the next write creates a real file, and one summary with the count of 3
  // goes to error.log.
  fs::remove(dir_ / "access.log");
  Info("written");
  Flush();
  auto access = Lines(ReadAll(dir_ / "access.log"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_NE(access[0].find("written"), std::string::npos);
  auto errors = Lines(ReadAll(dir_ / "error.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("3 log entries could not be written to " + (dir_ / "access.log").string()),
            std::string::npos)
      << errors[0];
}

TEST_F(FileLogTest, CloseWritesEverythingQueued) {
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  constexpr int kEntries = 20000;
  // No Flush runs between these writes, so Close alone must write all 20000 queued entries.
  for (int i = 0; i < kEntries; ++i) {
    Info("entry " + std::to_string(i));
  }
  Close();
  auto lines = Lines(ReadAll(dir_ / "access.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries));
  EXPECT_NE(lines.back().find("entry 19999"), std::string::npos);
}

TEST_F(FileLogTest, ContentLargerThanTheQueueIsOneValidLine) {
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  // 6 MiB is larger than the 4 MiB queue. Bytes at multiples of 8192 become newlines and the other
  // 4096-steps become 0xff, which gives 768 of each.
  std::string content(6 << 20, 'a');
  for (size_t i = 0; i < content.size(); i += 4096) {
    content[i] = i % 8192 == 0 ? '\n' : '\xff';
  }
  Info(content);
  // Until the writer takes it, the oversized entry fills the queue and a
  // further entry would be dropped as on any full queue.
  Flush();
  Info("next");
  Flush();
  auto lines = Lines(ReadAll(dir_ / "access.log"));
  ASSERT_EQ(lines.size(), 2u);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(lines[0].c_str());
  ASSERT_FALSE(doc.HasParseError());
  std::string got = doc["content"].GetString();
  // Each 0xff becomes the three-byte U+FFFD, two bytes more than before. The newlines come back
  // after decoding because JSON escapes them.
  EXPECT_EQ(got.size(), content.size() + 2 * (content.size() / 8192));  // U+FFFD takes three bytes
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<long>(content.size() / 8192));
}

TEST_F(FileLogTest, ConcurrentWritersGetWholeLinesInTheirOrder) {
  ASSERT_TRUE(logx::SetUp(conf_).ok());
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        InfoWith(Context::Background(), "tick",
                 Extras{std::nullopt, {{"t", std::to_string(t), true}, {"i", std::to_string(i), true}}});
        if (i % 1000 == 0) {
          Flush();
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  Close();
  auto lines = Lines(ReadAll(dir_ / "access.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    int t = doc["t"].GetInt();
    // Lines from different threads may interleave, but each thread's own entries must appear in
    // the order it wrote them.
    ASSERT_EQ(doc["i"].GetInt(), next[t]);
    ++next[t];
  }
}

}  // namespace
}  // namespace platform::logx
