#pragma once

#include <string_view>

// Alert reports of rejected requests (breakers, load shedder): at most one
// alert-level entry per 5 minutes, the others counted as dropped.
namespace platform::logx {

// Switched off for modes other than "pro" at start-up.
void SetAlertsEnabled(bool enabled);
bool AlertsEnabled();
// Writes (or counts) one alert with the standard heading lines.
void ReportAlert(std::string_view message);
// Forgets the last alert and the dropped count.
void ResetAlertsForTest();

}  // namespace platform::logx
