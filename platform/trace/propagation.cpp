/*
 * Parses, checks and writes the W3C traceparent, tracestate and baggage header values, and moves
 * them between a context and request headers. Extract reads the headers through a getter and
 * attaches only values that parse to a copy of the incoming context. Inject writes a context's
 * span and baggage back through a setter. Parsed tracestate and baggage come back normalised,
 * without optional whitespace, so Inject sends text the parsers accept.
 */
#include "platform/trace/propagation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::trace {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // upper case is not allowed either
}

// Needs exactly 2*N lowercase hex digits; a wrong length, a bad digit or an all-zero id returns
// false, possibly after writing part of `out`.
template <size_t N>
bool ParseHexId(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) {
    return false;
  }
  bool nonzero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    nonzero |= out[i] != 0;
  }
  return nonzero;
}

// Strips the spaces and tabs allowed around values and separators.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Calls fn for every piece, empty ones included: "a,,b" gives "a", "", "b", and an empty input
// gives one empty piece.
template <class Fn>
void SplitList(std::string_view s, char sep, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    fn(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return;
    }
    start = end + 1;
  }
}

bool IsLcAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// A plain key starts with a lowercase letter and has at most 256 characters. With '@', the part
// before may start with a digit and has at most 241 characters, and the part after has at most 14.
bool ValidStateKey(std::string_view key) {
  size_t at = key.find('@');
  auto part_ok = [](std::string_view p, size_t max, bool digit_first) {
    if (p.empty() || p.size() > max) {
      return false;
    }
    if (!IsLcAlpha(p[0]) && !(digit_first && IsDigit(p[0]))) {
      return false;
    }
    return std::all_of(p.begin() + 1, p.end(), IsKeyChar);
  };
  if (at == std::string_view::npos) {
    return part_ok(key, 256, false);
  }
  return part_ok(key.substr(0, at), 241, true) && part_ok(key.substr(at + 1), 14, false);
}

// 1 to 256 printable ASCII characters other than ',' and '=', not ending in a space.
bool ValidStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') {
    return false;
  }
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// Visible ASCII other than the HTTP separators listed below.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsBaggageOctet(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool ValidBaggageKey(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), IsTokenChar);
}
bool ValidBaggageValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), IsBaggageOctet);
}

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  v = TrimOws(v);
  // Two version digits, 32 trace id digits, 16 span id digits and two flag digits, joined by '-'
  // at 2, 35 and 52.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') {
    return std::nullopt;
  }
  int vh = HexDigit(v[0]), vl = HexDigit(v[1]);
  if (vh < 0 || vl < 0 || (vh == 15 && vl == 15)) {
    return std::nullopt;
  }
  bool v00 = vh == 0 && vl == 0;
  // Version 00 must be exactly 55 characters; a later version may carry more only after a '-' at
  // 55, and that tail is ignored.
  if ((v00 && v.size() != 55) || (!v00 && v.size() > 55 && v[55] != '-')) {
    return std::nullopt;
  }
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!ParseHexId(v.substr(3, 32), sc.trace_id) || !ParseHexId(v.substr(36, 16), sc.span_id)) {
    return std::nullopt;
  }
  int fh = HexDigit(v[53]), fl = HexDigit(v[54]);
  if (fh < 0 || fl < 0) {
    return std::nullopt;
  }
  flags[0] = static_cast<uint8_t>(fh << 4 | fl);
  sc.flags = flags[0] & 1;  // other flags are unknown in version 00
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // "00-" trace id "-" span id "-" flags: 55 characters, written in place.
  std::string out(55, '-');
  char* p = out.data();
  *p++ = '0';
  *p++ = '0';
  // Each call steps over the preset '-' before its field, then writes two lowercase digits per
  // byte, high nibble first.
  auto hex = [&p](const uint8_t* bytes, size_t n) {
    ++p;  // the '-' before
    for (size_t i = 0; i < n; ++i) {
      *p++ = kDigits[bytes[i] >> 4];
      *p++ = kDigits[bytes[i] & 15];
    }
  };
  hex(sc.trace_id.data(), sc.trace_id.size());
  hex(sc.span_id.data(), sc.span_id.size());
  hex(&sc.flags, 1);
  return out;
}

std::optional<std::string> ParseTracestate(std::string_view value) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  bool ok = true;
  SplitList(value, ',', [&](std::string_view m) {
    m = TrimOws(m);
    // Empty members, as in "a=1,,b=2", are skipped; after a failure the rest are ignored.
    if (m.empty() || !ok) {
      return;
    }
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) {
      ok = false;
      return;
    }
    auto key = m.substr(0, eq), val = m.substr(eq + 1);
    if (!ValidStateKey(key) || !ValidStateValue(val)) {
      ok = false;
      return;
    }
    // A repeated key invalidates the whole header.
    for (auto& [k, v] : members) {
      if (k == key) {
        ok = false;
        return;
      }
    }
    members.emplace_back(key, val);
  });
  // The member limit applies after parsing, so 33 valid members fail like a malformed one.
  if (!ok || members.size() > kMaxTraceStateMembers) {
    return std::nullopt;
  }
  std::string out;
  for (auto& [k, v] : members) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out.append(k).append("=").append(v);
  }
  return out;
}

std::optional<std::string> ParseBaggage(std::string_view value) {
  // Measured on the raw bytes, whitespace included, before parsing.
  if (value.size() > kMaxBaggageBytes) {
    return std::nullopt;
  }
  std::string out;
  size_t members = 0;
  bool ok = true;
  SplitList(value, ',', [&](std::string_view m) {
    if (!ok) {
      return;
    }
    std::string member;
    bool first = true;
    // The first ';' piece is the key=value pair; every later piece is a property, either a bare
    // key or key=value, kept in order. Example: "k = v ; p" becomes "k=v;p".
    SplitList(m, ';', [&](std::string_view part) {
      part = TrimOws(part);
      size_t eq = part.find('=');
      std::string_view key = TrimOws(part.substr(0, eq));
      if (first) {
        // key = value
        if (eq == std::string_view::npos || !ValidBaggageKey(key)) {
          ok = false;
          return;
        }
        std::string_view val = TrimOws(part.substr(eq + 1));
        if (!ValidBaggageValue(val)) {
          ok = false;
          return;
        }
        // Values are copied as written; percent escapes such as "%20" stay encoded.
        member.append(key).append("=").append(val);
        first = false;
        return;
      }
      // property: key or key = value
      if (!ValidBaggageKey(key)) {
        ok = false;
        return;
      }
      member.append(";").append(key);
      if (eq != std::string_view::npos) {
        std::string_view val = TrimOws(part.substr(eq + 1));
        if (!ValidBaggageValue(val)) {
          ok = false;
          return;
        }
        member.append("=").append(val);
      }
    });
    if (!ok) {
      return;
    }
    if (!out.empty()) {
      out.push_back(',');
    }
    out += member;
    ++members;
  });
  if (!ok || members > kMaxBaggageMembers) {
    return std::nullopt;
  }
  return out;
}

ContextPtr Extract(const ContextPtr& ctx, const HeaderGetter& get) {
  ContextPtr out = ctx;
  if (auto tp = get("traceparent")) {
    if (auto sc = ParseTraceparent(*tp)) {
      // Tracestate is read only when traceparent parsed; an invalid tracestate is dropped while
      // the traceparent is still used.
      if (auto ts = get("tracestate")) {
        if (auto state = ParseTracestate(*ts)) {
          sc->trace_state = std::move(*state);
        }
      }
      out = out->WithSpan(std::move(*sc));
    }
  }
  if (auto bg = get("baggage")) {
    // Baggage is independent of the span and is attached even without a valid traceparent.
    if (auto baggage = ParseBaggage(*bg); baggage && !baggage->empty()) {
      out = out->WithBaggage(std::move(*baggage));
    }
  }
  return out;
}

void Inject(const ContextPtr& ctx, const HeaderSetter& set) {
  const SpanContext& sc = ctx->Span();
  // Tracestate is written only alongside a traceparent, matching how Extract reads it.
  if (sc.valid()) {
    set("traceparent", FormatTraceparent(sc));
    if (!sc.trace_state.empty()) {
      set("tracestate", sc.trace_state);
    }
  }
  if (!ctx->Baggage().empty()) {
    set("baggage", ctx->Baggage());
  }
}

}  // namespace platform::trace
