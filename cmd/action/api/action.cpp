// The action API service.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/api/internal/handler/routes.h"
#include "cmd/action/api/internal/svc/servicecontext.h"
#include "platform/diag/diag.h"
#include "platform/log/log.h"
#include "platform/rest/server.h"
#include "platform/service/fatal.h"
#include "platform/service/flags.h"
#include "platform/service/limits.h"
#include "platform/service/signals.h"
#include "platform/sysinfo/cpu.h"

int main(int argc, char** argv) {
  // The signal watcher is installed before anything else, with one callback dumping thread stacks
  // and one toggling profiling.
  platform::service::InstallSignalWatcher(
      {[] { platform::diag::DumpStacks(); }, [] { platform::diag::ToggleProfiling(); }});
  // Each time the sampler runs, its callback checks whether stat logging is on before writing the
  // process stat line.
  platform::sysinfo::StartSampler([] {
    if (platform::logx::Enabled(platform::logx::Kind::kStat)) {
      platform::logx::Stat(platform::sysinfo::ProcessStatLine());
    }
  });
  platform::service::RaiseOpenFileLimit();

  auto flags = platform::service::ParseFlags(std::vector<std::string>(argv, argv + argc), "etc/action-api.yaml");
  // A non-negative exit code means flag parsing has already ended the run; its output goes to
  // stderr and the process exits with that code.
  if (flags.exit_code >= 0) {
    std::fputs(flags.output.c_str(), stderr);
    platform::service::Exit(flags.exit_code);
  }

  auto loaded = config::Load(flags.config_path);
  if (!loaded.ok()) {
    // A config that fails to load prints one date-prefixed line naming the path and exits with
    // status 1.
    std::string line = platform::service::DatePrefix() + "error: config file " + flags.config_path + ", " +
                       platform::ErrorText(loaded.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    platform::service::Exit(1);
  }
  config::Config& c = loaded.value();

  auto server = platform::rest::Server::MustNewServer(c.Rest);
  auto ctx = svc::NewServiceContext(c);
  handler::RegisterHandlers(*server, ctx);

  std::printf("Starting server at %s:%lld...\n", c.Rest.Host.c_str(), static_cast<long long>(c.Rest.Port));
  std::fflush(stdout);
  server->Start();
  // Stop runs once Start returns, and the process then exits with 0.
  server->Stop();
  platform::service::Exit(0);
}
