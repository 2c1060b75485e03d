#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Time stamps written from a layout that shows how the reference moment
// Mon Jan 2 15:04:05.000 2006, zone -07:00 (MST) would appear.
namespace platform::logx {

// Broken-down local time.
struct TimeParts {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  int weekday = 4;  // 0 = Sunday
  int yday = 0;     // 0-based day of the year
  long offset = 0;  // seconds east of UTC
  const char* zone = "UTC";
};

TimeParts LocalParts(std::chrono::system_clock::time_point tp);

class TimeLayout {
 public:
  // ISO 8601 with milliseconds and the zone offset ("Z" at offset zero).
  static constexpr std::string_view kDefault = "2006-01-02T15:04:05.000Z07:00";
  static constexpr std::string_view kRfc3339 = "2006-01-02T15:04:05Z07:00";

  explicit TimeLayout(std::string_view layout);

  void Append(std::string& out, const TimeParts& t) const;
  std::string Format(std::chrono::system_clock::time_point tp) const;
  // Distinct for every layout made in this process (a cache key).
  uint64_t id() const { return id_; }
  // The finest fraction of a second written (0: whole seconds).
  int FractionDigits() const { return fraction_digits_; }

 private:
  enum class Tok : uint8_t {
    kLiteral,
    kLongMonth,
    kMonth,
    kNumMonth,
    kZeroMonth,
    kLongWeekDay,
    kWeekDay,
    kDay,
    kUnderDay,
    kZeroDay,
    kUnderYearDay,
    kZeroYearDay,
    kHour,
    kHour12,
    kZeroHour12,
    kMinute,
    kZeroMinute,
    kSecond,
    kZeroSecond,
    kLongYear,
    kYear,
    kPM,
    kpm,
    kTZ,
    kISO8601TZ,
    kISO8601SecondsTZ,
    kISO8601ShortTZ,
    kISO8601ColonTZ,
    kISO8601ColonSecondsTZ,
    kNumTZ,
    kNumSecondsTz,
    kNumShortTZ,
    kNumColonTZ,
    kNumColonSecondsTZ,
    kFracSecond0,
    kFracSecond9,
  };
  struct Item {
    Tok tok;
    std::string literal;  // kLiteral text; the separator of a fraction
    int digits = 0;       // fraction width
  };

  uint64_t id_;
  std::vector<Item> items_;
  int fraction_digits_ = 0;
};

}  // namespace platform::logx
