// Minimal console JSON output; the full writer (files, rotation, plain
// encoding) replaces this.
#include "platform/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform::logx {
namespace {

std::atomic<bool> g_ready{false};
std::atomic<int> g_level{1};
std::mutex g_mu;

int LevelOf(const std::string& s) {
  if (s == "debug") return 0;
  if (s == "info") return 1;
  if (s == "error") return 2;
  return 3;
}

const char* LevelText(Kind k) {
  switch (k) {
    case Kind::kDebug: return "debug";
    case Kind::kInfo: return "info";
    case Kind::kError: return "error";
    case Kind::kSlow: return "slow";
    case Kind::kStat: return "stat";
    case Kind::kAlert: return "alert";
    case Kind::kSevere: return "fatal";
    case Kind::kStack: return "error";
  }
  return "info";
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[16];
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 3600, (labs(off) % 3600) / 60);
  }
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03lld%s", buf, static_cast<long long>(ms), zone);
  return out;
}

std::string Caller(const Loc& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(loc.line());
}

}  // namespace

::platform::Error SetUp(const LogConf& conf) {
  g_level = LevelOf(conf.Level);
  g_ready = true;
  return nullptr;
}

void Close() { g_ready = false; }

bool Enabled(Kind kind) {
  if (!g_ready) return false;
  int lvl = g_level;
  switch (kind) {
    case Kind::kDebug: return lvl <= 0;
    case Kind::kInfo:
    case Kind::kStat: return lvl <= 1;
    case Kind::kError:
    case Kind::kSlow:
    case Kind::kStack: return lvl <= 2;
    default: return true;
  }
}

void Write(Kind kind, const ContextPtr* ctx, std::string_view content, const Extras* extras, const Loc& loc) {
  if (!Enabled(kind)) return;
  std::string line = "{\"@timestamp\":";
  AppendJsonString(line, Timestamp());
  line += ",\"caller\":";
  AppendJsonString(line, Caller(loc));
  line += ",\"content\":";
  AppendJsonString(line, content);
  if (extras && extras->duration_ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fms", *extras->duration_ms);
    line += ",\"duration\":";
    AppendJsonString(line, buf);
  }
  line += ",\"level\":";
  AppendJsonString(line, LevelText(kind));
  if (ctx && *ctx && (*ctx)->Span().valid()) {
    line += ",\"span\":";
    AppendJsonString(line, (*ctx)->Span().SpanIdHex());
    line += ",\"trace\":";
    AppendJsonString(line, (*ctx)->Span().TraceIdHex());
  }
  line += "}\n";
  bool to_out = kind == Kind::kDebug || kind == Kind::kInfo || kind == Kind::kStat;
  std::lock_guard<std::mutex> lock(g_mu);
  std::FILE* f = to_out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace platform::logx
