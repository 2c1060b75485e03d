#include "platform/log/alert.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/log/log.h"

namespace platform::logx {
namespace {

std::atomic<bool> g_enabled{true};
std::mutex g_mu;
std::chrono::steady_clock::time_point g_last{};
bool g_sent_once = false;
int64_t g_dropped = 0;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

void SetAlertsEnabled(bool enabled) { g_enabled = enabled; }
bool AlertsEnabled() { return g_enabled; }

void ReportAlert(std::string_view message) {
  if (!g_enabled) return;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto now = std::chrono::steady_clock::now();
    if (g_sent_once && now - g_last < std::chrono::minutes(5)) {
      ++g_dropped;
      return;
    }
    g_sent_once = true;
    g_last = now;
    dropped = g_dropped;
    g_dropped = 0;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = std::string(stamp) + "\n";
  if (const char* cluster = std::getenv("CLUSTER_NAME")) text += "cluster: " + std::string(cluster) + "\n";
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  text += "host: " + std::string(host) + "\n";
  if (dropped > 0) text += "dropped: " + std::to_string(dropped) + "\n";
  text += Trim(message);
  Alert(text);
}

}  // namespace platform::logx
