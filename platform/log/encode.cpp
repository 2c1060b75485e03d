#include "platform/log/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::logx {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 1: the byte needs attention (escape or UTF-8 check); 0: copied as is.
constexpr std::array<uint8_t, 256> MakeSpecial() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) ? 1 : 0;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeSpecial();

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Whether any of eight bytes needs attention: below 0x20, '"', '\\', 0x7f
// or not ASCII.
bool AnySpecial(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
          has_zero(x ^ (kOnes * 0x7f))) != 0;
}

void AppendEscaped(std::string& out, std::string_view s, bool json) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    for (uint64_t word; run + 8 <= n; run += 8) {
      std::memcpy(&word, s.data() + run, 8);
      if (AnySpecial(word)) {
        break;
      }
    }
    while (run < n && !kSpecial[static_cast<unsigned char>(s[run])]) {
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) {
      break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8Length(s, i);
      if (len == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
      case '\\':
        if (json) {
          out.push_back('\\');
        }
        out.push_back(static_cast<char>(c));
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
}

// Valid JSON from the caller; only line breaks (whitespace there) are
// flattened so that the entry stays on one line.
void AppendRawJson(std::string& out, std::string_view s) {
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
  for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
  return t;
}();

// The text grows once, then each byte's two digits go in place.
void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  const size_t at = out.size();
  out.resize(at + 2 * n);
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(out.data() + at + 2 * k, kHexPairs[p[k]].data(), 2);
  }
}

void AppendUint(std::string& out, uint32_t v) {
  char buf[12];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The last two elements of the source path.
std::string_view ShortFile(std::string_view f) {
  size_t last = f.rfind('/');
  if (last == std::string_view::npos || last == 0) {
    return f;
  }
  size_t prev = f.rfind('/', last - 1);
  return prev == std::string_view::npos ? f : f.substr(prev + 1);
}

// Formatted time stamps are reused for every entry of the same millisecond.
struct TimeCache {
  uint64_t layout = 0;
  int64_t second = INT64_MIN;
  int64_t millis = INT64_MIN;
  TimeParts parts;
  std::string text;
};

void AppendTime(std::string& out, const TimeLayout& layout, std::chrono::system_clock::time_point tp) {
  thread_local TimeCache cache;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t ms = ns >= 0 ? ns / 1000000 : (ns - 999999) / 1000000;
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  bool cacheable = layout.FractionDigits() <= 3;
  if (cache.layout == layout.id() && cacheable && cache.millis == ms) {
    out += cache.text;
    return;
  }
  if (cache.layout != layout.id() || cache.second != sec) {
    cache.parts = LocalParts(tp);
    cache.second = sec;
    cache.millis = INT64_MIN;
    cache.layout = layout.id();
  }
  TimeParts parts = cache.parts;
  parts.nanos = static_cast<int>(ns - sec * 1000000000);
  if (!cacheable) {
    layout.Append(out, parts);
    return;
  }
  cache.text.clear();
  layout.Append(cache.text, parts);
  cache.millis = ms;
  out += cache.text;
}

enum class Key : uint8_t { kTimestamp, kCaller, kContent, kDuration, kLevel, kSpan, kTrace, kTruncated, kField };

constexpr std::string_view kBuiltinNames[] = {"@timestamp", "caller", "content", "duration",
                                              "level",      "span",   "trace",   "truncated"};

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

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
}

void AppendPlainText(std::string& out, std::string_view s) {
  AppendEscaped(out, s, false);
}

void AppendMillis(std::string& out, double ms) {
  char buf[48];
  char* end = buf;
  // Tenths in integer arithmetic: the floating-point formatter costs more
  // than the rest of an access-log entry. Ties round to even either way.
  if (ms >= 0 && ms < 1e15) {
    auto tenths = static_cast<uint64_t>(std::nearbyint(ms * 10));
    end = std::to_chars(buf, buf + sizeof buf - 2, tenths / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + tenths % 10);
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 1);
    end = res.ec == std::errc() ? res.ptr : buf;
  }
  out.append(buf, end);
  out += "ms";
}

void Encoder::Encode(std::string& out, const Entry& e) const {
  const bool has_span = e.span != nullptr && e.span->valid();
  const bool has_duration = e.extras != nullptr && e.extras->duration_ms.has_value();
  const bool present[] = {true, true, true, has_duration, true, has_span, has_span, e.truncated};

  // Caller fields in key order; a key already used is written once only.
  std::array<const Field*, 16> small{};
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
        AppendEscaped(out, ShortFile(e.file), json);
        out.push_back(':');
        AppendUint(out, e.line);
        if (json) {
          out.push_back('"');
        }
        break;
      case Key::kContent:
        json ? AppendJsonString(out, e.content) : AppendPlainText(out, e.content);
        break;
      case Key::kDuration: {
        if (json) {
          out.push_back('"');
        }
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
        if (f->raw_json) {
          json ? AppendRawJson(out, f->value) : AppendPlainText(out, f->value);
        } else {
          json ? AppendJsonString(out, f->value) : AppendPlainText(out, f->value);
        }
        break;
    }
  };

  bool first = true;
  std::string_view last;  // the key written last: keys come in order, so a repeat follows it
  auto emit = [&](Key key, std::string_view name, const Field* f) {
    if (json) {
      out.push_back(first ? '{' : ',');
      out.push_back('"');
      if (key == Key::kField) {
        AppendEscaped(out, name, true);
      } else {
        out += name;  // the fixed names need no escaping
      }
      out += "\":";
      value(key, f);
    } else if (key != Key::kTimestamp && key != Key::kLevel && key != Key::kContent) {
      out.push_back('\t');
      AppendPlainText(out, name);
      out.push_back('=');
      value(key, f);
    }
    first = false;
    last = name;
  };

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
  while (b < kBuiltins || k < nfields) {
    if (b < kBuiltins && !present[b]) {
      ++b;
    } else if (k < nfields && (b >= kBuiltins || fields[k]->key < kBuiltinNames[b])) {
      // A fixed key sorts before a caller field of the same name and wins.
      if (first || fields[k]->key != last) {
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
  out.push_back('\n');
}

}  // namespace platform::logx
