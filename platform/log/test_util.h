/*
 * Test helpers for the logger: an adjustable clock held as an atomic nanosecond count, conversion
 * of UTC calendar moments to nanoseconds, a process-wide time zone switch, and reading a file
 * whole and splitting it into lines.
 */
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/test_dir.h"
#include "platform/log/log.h"

// Shared pieces of the logger's tests: a settable clock, a time zone, a
// temporary directory and file reading.
namespace platform::logx::testing {

// Inline, so every translation unit shares one clock; atomic, so a writer thread can read it while
// a test sets it.
inline std::atomic<int64_t> fake_now_ns{0};

inline std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fake_now_ns.load())));
}

// Unix time of a UTC calendar moment plus milliseconds.
inline int64_t UtcNanos(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC regardless of TZ: (1970,1,1,0,0,1,500) gives 1500000000.
  return static_cast<int64_t>(timegm(&tm)) * 1000000000 + static_cast<int64_t>(millis) * 1000000;
}

inline void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  // tzset makes the following localtime_r calls use the new zone, for the whole process.
  tzset();
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each '\n', so "a\nb\n" gives {"a","b"} with no empty last line.
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

using platform::testing::TempDir;

}  // namespace platform::logx::testing
