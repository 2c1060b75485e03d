/*
 * Sets up the service environment once per process. The logger comes first and its error is
 * returned. Then come alert mode, the Prometheus listener, tracing (whose setup error is only
 * logged), statistics reports and the development server.
 */
#include <mutex>

#include "platform/diag/diag.h"
#include "platform/log/alert.h"
#include "platform/log/log.h"
#include "platform/rest/server.h"
#include "platform/service/fatal.h"
#include "platform/service/signals.h"
#include "platform/trace/trace.h"

namespace platform::rest {

Error SetUp(RestConf& conf) {
  static std::once_flag once;
  Error result;
  // Later calls skip the body and return a default-constructed Error, not the first call's
  // outcome. Empty service names in the log and telemetry settings take the service Name and are
  // written back into conf.
  std::call_once(once, [&] {
    ServiceConf& s = conf.Service;
    if (s.Log.ServiceName.empty()) s.Log.ServiceName = s.Name;
    if (Error err = logx::SetUp(s.Log); !err.ok()) {
      result = err;
      return;
    }
    logx::SetAlertsEnabled(ParseServiceMode(s.Mode) == ServiceMode::kPro);
    if (!s.Prometheus.Host.empty()) diag::StartPrometheus(s.Prometheus);
    if (s.Telemetry.Name.empty()) s.Telemetry.Name = s.Name;
    if (!s.Telemetry.Disabled) {
      if (Error err = trace::SetUp(s.Telemetry); !err.ok()) {
        logx::Error(ErrorText(err));
      } else {
        service::AddShutdownHook([] { trace::Shutdown(); });
      }
    }
    if (!s.MetricsUrl.empty()) diag::StartReports(s.MetricsUrl);
    if (s.DevServer.Enabled) diag::StartDevServer(s.DevServer);
  });
  return result;
}

void MustSetUp(RestConf& conf) {
  if (Error err = SetUp(conf); !err.ok()) service::Fatal(err);
}

}  // namespace platform::rest
