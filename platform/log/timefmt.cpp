/*
 * Formats time points by a layout written as a reference date, where fixed spellings such as
 * "2006", "01", "Jan" or "-07:00" mark where each field goes. The TimeLayout constructor scans the
 * layout once into tokens with literal text between them; Append walks those tokens and writes
 * each field from a TimeParts, and Format joins the two through LocalParts, which splits a time
 * point into local calendar fields with localtime_r under the current TZ. Each layout also takes a
 * process-unique id and records the most fractional-second digits it requests.
 */
#include "platform/log/timefmt.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace platform::logx {
namespace {

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Compares the text starting at i with p; a shorter remainder gives false.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}
bool IsDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Collects digits backwards, then pads on the left after any sign; width 0 means no padding. (7,2)
// gives "07", (5,2,' ') gives " 5", (-3,2) gives "-03".
void AppendInt(std::string& out, long v, int width, char pad = '0') {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) {
    out.push_back(pad);
  }
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

}  // namespace

TimeParts LocalParts(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Floors toward negative infinity: -1 ns becomes second -1 plus 999999999 ns, so times before
  // 1970 land in the right second.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  TimeParts p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.nanos = static_cast<int>(rem);
  p.weekday = tm.tm_wday;
  p.yday = tm.tm_yday;
  p.offset = tm.tm_gmtoff;
  // A missing zone abbreviation becomes an empty string, which kTZ treats as absent.
  p.zone = tm.tm_zone ? tm.tm_zone : "";
  return p;
}

TimeLayout::TimeLayout(std::string_view l) {
  static std::atomic<uint64_t> next_id{1};
  // Relaxed ordering is enough because only uniqueness of the id matters.
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  std::string literal;
  // Emits any pending literal first so items stay in layout order, and returns len so the caller
  // advances past the matched spelling.
  auto push = [&](Tok tok, size_t len, std::string sep = {}, int digits = 0) {
    if (!literal.empty()) {
      items_.push_back({Tok::kLiteral, std::move(literal), 0});
      literal.clear();
    }
    items_.push_back({tok, std::move(sep), digits});
    return len;
  };
  size_t i = 0;
  while (i < l.size()) {
    size_t used = 0;
    switch (l[i]) {
      case 'J':
        // Longer spellings are tried first, so "January" is not read as "Jan" followed by the
        // literal "uary".
        if (StartsWith(l, i, "January")) {
          used = push(Tok::kLongMonth, 7);
        } else if (StartsWith(l, i, "Jan")) {
          used = push(Tok::kMonth, 3);
        }
        break;
      case 'M':
        if (StartsWith(l, i, "Monday")) {
          used = push(Tok::kLongWeekDay, 6);
        } else if (StartsWith(l, i, "Mon")) {
          used = push(Tok::kWeekDay, 3);
        } else if (StartsWith(l, i, "MST")) {
          used = push(Tok::kTZ, 3);
        }
        break;
      case '0':
        if (StartsWith(l, i, "002")) {
          used = push(Tok::kZeroYearDay, 3);
        } else if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Tok kZero[] = {Tok::kZeroMonth,  Tok::kZeroDay,    Tok::kZeroHour12,
                                          Tok::kZeroMinute, Tok::kZeroSecond, Tok::kYear};
          used = push(kZero[l[i + 1] - '1'], 2);
        }
        break;
      case '1':
        // Any other '1' means the unpadded month, so a '1' never stays literal.
        used = StartsWith(l, i, "15") ? push(Tok::kHour, 2) : push(Tok::kNumMonth, 1);
        break;
      case '2':
        used = StartsWith(l, i, "2006") ? push(Tok::kLongYear, 4) : push(Tok::kDay, 1);
        break;
      case '_':
        // The underscore is kept as literal text so "_2006" reads as a year, not as the padded day
        // "_2" followed by "006".
        if (StartsWith(l, i, "_2006")) {
          literal.push_back('_');
          used = 1 + push(Tok::kLongYear, 4);
        } else if (StartsWith(l, i, "_2")) {
          used = push(Tok::kUnderDay, 2);
        } else if (StartsWith(l, i, "__2")) {
          used = push(Tok::kUnderYearDay, 3);
        }
        break;
      case '3':
        used = push(Tok::kHour12, 1);
        break;
      case '4':
        used = push(Tok::kMinute, 1);
        break;
      case '5':
        used = push(Tok::kSecond, 1);
        break;
      case 'P':
        if (StartsWith(l, i, "PM")) {
          used = push(Tok::kPM, 2);
        }
        break;
      case 'p':
        if (StartsWith(l, i, "pm")) {
          used = push(Tok::kpm, 2);
        }
        break;
      case '-':
      case 'Z': {
        // Only the 'Z' forms print "Z" for a zero offset; longer patterns are tried first so
        // "-07:00:00" is not cut short at "-07:00".
        bool iso = l[i] == 'Z';
        if (StartsWith(l, i + 1, "07:00:00")) {
          used = push(iso ? Tok::kISO8601ColonSecondsTZ : Tok::kNumColonSecondsTZ, 9);
        } else if (StartsWith(l, i + 1, "070000")) {
          used = push(iso ? Tok::kISO8601SecondsTZ : Tok::kNumSecondsTz, 7);
        } else if (StartsWith(l, i + 1, "07:00")) {
          used = push(iso ? Tok::kISO8601ColonTZ : Tok::kNumColonTZ, 6);
        } else if (StartsWith(l, i + 1, "0700")) {
          used = push(iso ? Tok::kISO8601TZ : Tok::kNumTZ, 5);
        } else if (StartsWith(l, i + 1, "07")) {
          used = push(iso ? Tok::kISO8601ShortTZ : Tok::kNumShortTZ, 3);
        }
        break;
      }
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) {
            ++j;
          }
          // A run of zeros or nines followed by another digit stays literal; ".000" gives a
          // 3-digit fraction with separator ".", capped at 9 digits for nanoseconds.
          if (!IsDigit(l, j)) {
            int digits = static_cast<int>(j - (i + 1));
            if (digits > 9) {
              digits = 9;
            }
            used = push(ch == '0' ? Tok::kFracSecond0 : Tok::kFracSecond9, j - i, std::string(1, l[i]), digits);
            fraction_digits_ = std::max(fraction_digits_, digits);
          }
        }
        break;
      default:
        break;
    }
    // Characters that start no token are collected into the pending literal.
    if (used == 0) {
      literal.push_back(l[i]);
      used = 1;
    }
    i += used;
  }
  if (!literal.empty()) {
    items_.push_back({Tok::kLiteral, std::move(literal), 0});
  }
}

void TimeLayout::Append(std::string& out, const TimeParts& t) const {
  auto zone = [&](bool iso, bool colon, bool with_seconds, bool short_form) {
    if (iso && t.offset == 0) {
      out.push_back('Z');
      return;
    }
    // An offset of 28800 seconds prints "+08", then "+08:00" or "+0800"; -19800 prints "-05:30" in
    // colon form.
    long off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) {
      off = -off;
    }
    AppendInt(out, off / 3600, 2);
    if (short_form) {
      return;
    }
    if (colon) {
      out.push_back(':');
    }
    AppendInt(out, off / 60 % 60, 2);
    if (with_seconds) {
      if (colon) {
        out.push_back(':');
      }
      AppendInt(out, off % 60, 2);
    }
  };
  // Maps hour 0 to 12 and hour 13 to 1.
  int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  for (const Item& it : items_) {
    switch (it.tok) {
      case Tok::kLiteral:
        out += it.literal;
        break;
      case Tok::kLongMonth:
        out += kLongMonths[t.month - 1];
        break;
      case Tok::kMonth:
        out.append(kLongMonths[t.month - 1], 3);
        break;
      case Tok::kNumMonth:
        AppendInt(out, t.month, 0);
        break;
      case Tok::kZeroMonth:
        AppendInt(out, t.month, 2);
        break;
      case Tok::kLongWeekDay:
        out += kLongDays[t.weekday];
        break;
      case Tok::kWeekDay:
        out.append(kLongDays[t.weekday], 3);
        break;
      case Tok::kDay:
        AppendInt(out, t.day, 0);
        break;
      case Tok::kUnderDay:
        AppendInt(out, t.day, 2, ' ');
        break;
      case Tok::kZeroDay:
        AppendInt(out, t.day, 2);
        break;
      case Tok::kUnderYearDay:
        AppendInt(out, t.yday + 1, 3, ' ');
        break;
      case Tok::kZeroYearDay:
        AppendInt(out, t.yday + 1, 3);
        break;
      case Tok::kHour:
        AppendInt(out, t.hour, 2);
        break;
      case Tok::kHour12:
        AppendInt(out, hour12, 0);
        break;
      case Tok::kZeroHour12:
        AppendInt(out, hour12, 2);
        break;
      case Tok::kMinute:
        AppendInt(out, t.minute, 0);
        break;
      case Tok::kZeroMinute:
        AppendInt(out, t.minute, 2);
        break;
      case Tok::kSecond:
        AppendInt(out, t.second, 0);
        break;
      case Tok::kZeroSecond:
        AppendInt(out, t.second, 2);
        break;
      case Tok::kLongYear:
        AppendInt(out, t.year, 4);
        break;
      case Tok::kYear:
        // 2024 prints "24".
        AppendInt(out, t.year % 100, 2);
        break;
      case Tok::kPM:
        out += t.hour >= 12 ? "PM" : "AM";
        break;
      case Tok::kpm:
        out += t.hour >= 12 ? "pm" : "am";
        break;
      case Tok::kTZ:
        // Uses the zone abbreviation when present, otherwise a numeric offset such as "+0800".
        if (t.zone != nullptr && *t.zone != '\0') {
          out += t.zone;
        } else {
          zone(false, false, false, false);
        }
        break;
      case Tok::kISO8601TZ:
        zone(true, false, false, false);
        break;
      case Tok::kISO8601SecondsTZ:
        zone(true, false, true, false);
        break;
      case Tok::kISO8601ShortTZ:
        zone(true, false, false, true);
        break;
      case Tok::kISO8601ColonTZ:
        zone(true, true, false, false);
        break;
      case Tok::kISO8601ColonSecondsTZ:
        zone(true, true, true, false);
        break;
      case Tok::kNumTZ:
        zone(false, false, false, false);
        break;
      case Tok::kNumSecondsTz:
        zone(false, false, true, false);
        break;
      case Tok::kNumShortTZ:
        zone(false, false, false, true);
        break;
      case Tok::kNumColonTZ:
        zone(false, true, false, false);
        break;
      case Tok::kNumColonSecondsTZ:
        zone(false, true, true, false);
        break;
      case Tok::kFracSecond0:
      case Tok::kFracSecond9: {
        char digits[9];
        int v = t.nanos;
        // Writes nanos as exactly nine digits with leading zeros, then keeps the first it.digits
        // of them.
        for (int k = 8; k >= 0; --k) {
          digits[k] = static_cast<char>('0' + v % 10);
          v /= 10;
        }
        int n = it.digits;
        if (it.tok == Tok::kFracSecond9) {
          // The nines form drops trailing zeros: 120000000 ns with 3 digits prints ".12", and a
          // zero fraction prints nothing, separator included.
          while (n > 0 && digits[n - 1] == '0') {
            --n;
          }
          if (n == 0) {
            break;
          }
        }
        out += it.literal;
        out.append(digits, n);
        break;
      }
    }
  }
}

std::string TimeLayout::Format(std::chrono::system_clock::time_point tp) const {
  std::string out;
  Append(out, LocalParts(tp));
  return out;
}

}  // namespace platform::logx
