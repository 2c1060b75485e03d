/*
 * Sends alerts, at most one per five minutes across the process. Suppressed alerts are counted,
 * and the next one sent reports that count. g_mu guards the time of the last alert, the sent flag
 * and the count, while the enabled switch is an atomic read without the lock. Each alert text
 * carries a timestamp, the CLUSTER_NAME environment value when set, the host name and the trimmed
 * message.
 */
#include "platform/log/alert.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/core/mutex.h"
#include "platform/log/log.h"
#include "platform/log/timefmt.h"

namespace platform::logx {
namespace {

constexpr auto kAlertEvery = std::chrono::minutes(5);

std::atomic<bool> g_enabled{true};
platform::Mutex g_mu;
std::chrono::system_clock::time_point g_last ABSL_GUARDED_BY(g_mu){};
bool g_sent_once ABSL_GUARDED_BY(g_mu) = false;
int64_t g_dropped ABSL_GUARDED_BY(g_mu) = 0;

std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
    ++b;
  }
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
    --e;
  }
  return s.substr(b, e - b);
}

}  // namespace

void SetAlertsEnabled(bool enabled) {
  g_enabled = enabled;
}
bool AlertsEnabled() {
  return g_enabled;
}

void ResetAlertsForTest() {
  platform::MutexLock lock(g_mu);
  // g_last needs no reset, because a cleared g_sent_once skips the time check.
  g_sent_once = false;
  g_dropped = 0;
}

void ReportAlert(std::string_view message) {
  if (!g_enabled) {
    return;
  }
  int64_t dropped = 0;
  auto stamp = Now();
  {
    platform::MutexLock lock(g_mu);
    // If the clock went back, stamp < g_last and the alert is sent. Example: sent at 10:00,
    // dropped at 10:04, and at 10:05 sent with "dropped: 1".
    if (g_sent_once && stamp >= g_last && stamp - g_last < kAlertEvery) {
      ++g_dropped;
      return;
    }
    g_sent_once = true;
    g_last = stamp;
    // The count is taken and cleared under the lock, so each dropped alert is reported in exactly
    // one later alert.
    dropped = g_dropped;
    g_dropped = 0;
  }
  static const TimeLayout kStamp("2006-01-02 15:04:05");
  std::string text = kStamp.Format(stamp) + "\n";
  if (const char* cluster = std::getenv("CLUSTER_NAME")) {
    text += "cluster: " + std::string(cluster) + "\n";
  }
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  text += "host: " + std::string(host) + "\n";
  if (dropped > 0) {
    text += "dropped: " + std::to_string(dropped) + "\n";
  }
  text += Trim(message);
  Alert(text);
}

}  // namespace platform::logx
