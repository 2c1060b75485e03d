/*
 * Turns one log entry into a single output line: a JSON object, or a tab-separated plain line that
 * starts with time, level and content. Encoder::Encode puts the caller's fields in key order and
 * merges them with the fixed key names, which are already sorted. Each key goes through one value
 * writer that handles JSON quoting and plain escaping. Time stamps come from a per-thread cache
 * keyed by layout id and millisecond, so entries within the same millisecond reuse the formatted
 * text. The other helpers write hex ids, numbers, short caller paths and durations directly into
 * the output string.
 */
#include "platform/log/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/core/json_escape.h"

namespace platform::logx {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr auto kLogJson = json::Escaping::kLog;
constexpr auto kLogText = json::Escaping::kLogText;

// Valid JSON from the caller; only line breaks (whitespace there) are
// flattened so that the entry stays on one line.
void AppendRawJson(std::string& out, std::string_view s) {
  // Only the part just appended is scanned, so text already in `out` is left alone. In valid JSON
  // a raw CR or LF can only be whitespace between tokens, so turning it into a space keeps the
  // JSON valid.
  size_t start = out.size();
  out += s;
  for (size_t k = start; k < out.size(); ++k) {
    if (out[k] == '\n' || out[k] == '\r') {
      out[k] = ' ';
    }
  }
}

// The two digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  // The high four bits pick the first digit and the low four the second, so byte 0xa7 gives 'a'
  // then '7'.
  for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
  return t;
}();

// The text grows once, then each byte's two digits go in place.
void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  const size_t at = out.size();
  // Each input byte needs two output characters. With n = 0 the string does not change.
  out.resize(at + 2 * n);
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(out.data() + at + 2 * k, kHexPairs[p[k]].data(), 2);
  }
}

void AppendUint(std::string& out, uint32_t v) {
  // A uint32_t has at most 10 decimal digits, so 12 bytes are enough and to_chars cannot fail
  // here.
  char buf[12];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The last two elements of the source path.
std::string_view ShortFile(std::string_view f) {
  // For "platform/log/encode.cpp", last is 12 and prev is 8, which gives "log/encode.cpp". A path
  // with no slash, a single leading slash, or only one slash is returned whole.
  size_t last = f.rfind('/');
  if (last == std::string_view::npos || last == 0) {
    return f;
  }
  size_t prev = f.rfind('/', last - 1);
  return prev == std::string_view::npos ? f : f.substr(prev + 1);
}

// Formatted time stamps are reused for every entry of the same millisecond.
struct TimeCache {
  // Id of the layout the cached values belong to. A change of layout starts the cache over.
  uint64_t layout = 0;
  // Local date parts are cached per whole second. INT64_MIN means nothing is cached yet.
  int64_t second = INT64_MIN;
  // The millisecond that `text` was formatted for. It is reset whenever `parts` is recomputed, so
  // stale text is not reused.
  int64_t millis = INT64_MIN;
  TimeParts parts;
  std::string text;
};

void AppendTime(std::string& out, const TimeLayout& layout, std::chrono::system_clock::time_point tp) {
  thread_local TimeCache cache;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // These are floor divisions, so times before the epoch round down. For ns = -1, ms is -1, sec is
  // -1 and nanos becomes 999999999.
  int64_t ms = ns >= 0 ? ns / 1000000 : (ns - 999999) / 1000000;
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  // A layout with more than three fraction digits changes within one millisecond, so its text is
  // never cached.
  bool cacheable = layout.FractionDigits() <= 3;
  if (cache.layout == layout.id() && cacheable && cache.millis == ms) {
    out += cache.text;
    return;
  }
  // LocalParts runs at most once per second per thread and layout. Within that second, only the
  // nanoseconds change.
  if (cache.layout != layout.id() || cache.second != sec) {
    cache.parts = LocalParts(tp);
    cache.second = sec;
    cache.millis = INT64_MIN;
    cache.layout = layout.id();
  }
  TimeParts parts = cache.parts;
  parts.nanos = static_cast<int>(ns - sec * 1000000000);
  // Uncached layouts are written straight to `out` and leave cache.text untouched.
  if (!cacheable) {
    layout.Append(out, parts);
    return;
  }
  cache.text.clear();
  layout.Append(cache.text, parts);
  cache.millis = ms;
  out += cache.text;
}

// The first eight values follow the order of kBuiltinNames. Encode turns an index into that array
// back into a Key with static_cast, so both lists must keep the same order.
enum class Key : uint8_t { kTimestamp, kCaller, kContent, kDuration, kLevel, kSpan, kTrace, kTruncated, kField };

// These names are sorted as bytes. '@' sorts before lowercase letters, so "@timestamp" is always
// the first key in JSON output.
constexpr std::string_view kBuiltinNames[] = {"@timestamp", "caller", "content", "duration",
                                              "level",      "span",   "trace",   "truncated"};

// Gives the terminal escape sequence that starts the coloured level text. kError and kStack share
// one sequence, and a Kind value outside the listed ones gets no colour.
std::string_view ColorOf(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
      return "\x1b[90m";
    case Kind::kInfo:
      return "\x1b[34m";
    case Kind::kError:
    case Kind::kStack:
      return "\x1b[31m";
    case Kind::kSlow:
      return "\x1b[33m";
    case Kind::kStat:
      return "\x1b[32m";
    case Kind::kAlert:
      return "\x1b[35m";
    case Kind::kSevere:
      return "\x1b[1;31m";
  }
  return "";
}

}  // namespace

// kStack is written as "error" and kSevere as "fatal". A value outside the enum falls back to
// "info".
std::string_view LevelText(Kind kind) {
  switch (kind) {
    case Kind::kDebug:
      return "debug";
    case Kind::kInfo:
      return "info";
    case Kind::kError:
    case Kind::kStack:
      return "error";
    case Kind::kSlow:
      return "slow";
    case Kind::kStat:
      return "stat";
    case Kind::kAlert:
      return "alert";
    case Kind::kSevere:
      return "fatal";
  }
  return "info";
}

void AppendMillis(std::string& out, double ms) {
  char buf[48];
  char* end = buf;
  // Tenths in integer arithmetic: the floating-point formatter costs more
  // than the rest of an access-log entry. Ties round to even either way.
  if (ms >= 0 && ms < 1e15) {
    // 12.34 gives 123 tenths, which is written as "12", ".", "3". Both 1.25 and 1.35 are halves;
    // nearbyint rounds a half to the even neighbour, giving "1.2" and "1.4". The 1e15 bound keeps
    // ms * 10 well inside uint64_t.
    auto tenths = static_cast<uint64_t>(std::nearbyint(ms * 10));
    // Two bytes are held back for the dot and the tenths digit.
    end = std::to_chars(buf, buf + sizeof buf - 2, tenths / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + tenths % 10);
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 1);
    // Negative values and values of 1e15 or more take this branch. If to_chars fails, only "ms" is
    // written.
    end = res.ec == std::errc() ? res.ptr : buf;
  }
  out.append(buf, end);
  out += "ms";
}

void Encoder::Encode(std::string& out, const Entry& e) const {
  const bool has_span = e.span != nullptr && e.span->valid();
  const bool has_duration = e.extras != nullptr && e.extras->duration_ms.has_value();
  // Each entry lines up with kBuiltinNames. Timestamp, caller, content and level are always
  // written. Duration needs extras->duration_ms, span and trace need a valid span, and truncated
  // needs the content to have been cut.
  const bool present[] = {true, true, true, has_duration, true, has_span, has_span, e.truncated};

  // Caller fields in key order; a key already used is written once only.
  std::array<const Field*, 16> small{};
  // Used only when an entry has more than 16 fields. Otherwise the pointers stay in `small` on the
  // stack.
  std::vector<const Field*> large;
  const Field** fields = small.data();
  size_t nfields = 0;
  if (e.extras != nullptr && !e.extras->fields.empty()) {
    nfields = e.extras->fields.size();
    if (nfields > small.size()) {
      large.resize(nfields);
      fields = large.data();
    }
    for (size_t k = 0; k < nfields; ++k) {
      fields[k] = &e.extras->fields[k];
    }
    // The sort is stable in both branches, so fields with the same key keep the caller's order.
    // The merge below then writes only the first of them.
    auto by_key = [](const Field* a, const Field* b) { return a->key < b->key; };
    if (nfields > small.size()) {
      std::stable_sort(fields, fields + nfields, by_key);
    } else {
      // Insertion sort: stable, and no allocation for the few fields an entry has.
      for (size_t i = 1; i < nfields; ++i) {
        const Field* f = fields[i];
        size_t j = i;
        for (; j > 0 && by_key(f, fields[j - 1]); --j) {
          fields[j] = fields[j - 1];
        }
        fields[j] = f;
      }
    }
  }

  // Writes only a value, never its key. In JSON, text values get their quotes here, while
  // kTruncated is a bare true and raw fields are inserted as they are.
  auto value = [&](Key key, const Field* f) {
    switch (key) {
      case Key::kTimestamp:
        if (json) {
          out.push_back('"');
        }
        AppendTime(out, *layout, e.time);
        if (json) {
          out.push_back('"');
        }
        break;
      case Key::kCaller:
        if (json) {
          out.push_back('"');
        }
        json::AppendEscaped(out, ShortFile(e.file), json ? kLogJson : kLogText);
        out.push_back(':');
        AppendUint(out, e.line);
        if (json) {
          out.push_back('"');
        }
        break;
      case Key::kContent:
        json ? json::AppendQuoted(out, e.content, kLogJson) : json::AppendEscaped(out, e.content, kLogText);
        break;
      case Key::kDuration: {
        if (json) {
          out.push_back('"');
        }
        // This is reached only when present[3] is set, so duration_ms holds a value.
        AppendMillis(out, *e.extras->duration_ms);
        if (json) {
          out.push_back('"');
        }
        break;
      }
      case Key::kLevel:
        if (json) {
          out.push_back('"');
          out += LevelText(e.kind);
          out.push_back('"');
        } else if (color) {
          out += ColorOf(e.kind);
          out.push_back(' ');
          out += LevelText(e.kind);
          out += " \x1b[0m";
        } else {
          out.push_back(' ');
          out += LevelText(e.kind);
          out.push_back(' ');
        }
        break;
      case Key::kSpan:
      case Key::kTrace:
        if (json) {
          out.push_back('"');
        }
        if (key == Key::kSpan) {
          AppendHex(out, e.span->span_id.data(), e.span->span_id.size());
        } else {
          AppendHex(out, e.span->trace_id.data(), e.span->trace_id.size());
        }
        if (json) {
          out.push_back('"');
        }
        break;
      case Key::kTruncated:
        out += "true";
        break;
      case Key::kField:
        // A raw JSON value is inserted unquoted in JSON output. In plain output it is escaped like
        // any other text.
        if (f->raw_json) {
          json ? AppendRawJson(out, f->value) : json::AppendEscaped(out, f->value, kLogText);
        } else {
          json ? json::AppendQuoted(out, f->value, kLogJson) : json::AppendEscaped(out, f->value, kLogText);
        }
        break;
    }
  };

  bool first = true;
  std::string_view last;  // the key written last: keys come in order, so a repeat follows it
  // In JSON, '{' goes before the first key and ',' before each later one. Plain output skips
  // timestamp, level and content because they were written at the start of the line. Every call
  // still updates `first` and `last`, so the duplicate check also works for those keys.
  auto emit = [&](Key key, std::string_view name, const Field* f) {
    if (json) {
      out.push_back(first ? '{' : ',');
      out.push_back('"');
      if (key == Key::kField) {
        json::AppendEscaped(out, name, kLogJson);
      } else {
        out += name;  // the fixed names need no escaping
      }
      out += "\":";
      value(key, f);
    } else if (key != Key::kTimestamp && key != Key::kLevel && key != Key::kContent) {
      out.push_back('\t');
      json::AppendEscaped(out, name, kLogText);
      out.push_back('=');
      value(key, f);
    }
    first = false;
    last = name;
  };

  // A plain line looks like "<time>\t level \t<content>\tcaller=log/x.cpp:12", and any other keys
  // follow as tab-separated name=value pairs.
  if (!json) {
    value(Key::kTimestamp, nullptr);
    out.push_back('\t');
    value(Key::kLevel, nullptr);
    out.push_back('\t');
    value(Key::kContent, nullptr);
  }
  // Merge the fixed keys (already in order) with the sorted caller fields;
  // on equal keys the fixed one wins.
  constexpr size_t kBuiltins = std::size(kBuiltinNames);
  size_t b = 0;
  size_t k = 0;
  // With caller fields "a", "level" and "z", the order is: @timestamp, a, caller, content, level
  // (the fixed one), then z. Absent fixed keys such as duration are skipped. The caller's "level"
  // equals `last` and is dropped.
  while (b < kBuiltins || k < nfields) {
    if (b < kBuiltins && !present[b]) {
      ++b;
    } else if (k < nfields && (b >= kBuiltins || fields[k]->key < kBuiltinNames[b])) {
      // A fixed key sorts before a caller field of the same name and wins.
      if (first || fields[k]->key != last) {
        // The `first` test lets a caller field with an empty key be written even when it sorts
        // ahead of every fixed key, because `last` is still empty at that point.
        emit(Key::kField, fields[k]->key, fields[k]);
      }
      ++k;
    } else {
      emit(static_cast<Key>(b), kBuiltinNames[b], nullptr);
      ++b;
    }
  }
  if (json) {
    out.push_back('}');
  }
  // Every line ends with exactly one newline, in both formats.
  out.push_back('\n');
}

}  // namespace platform::logx
