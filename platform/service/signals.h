#pragma once

#include <functional>

// The process's reaction to signals: SIGTERM starts an orderly stop (wrap-up
// hooks at once, shutdown hooks after 1 s, a self-sent SIGTERM at 5.5 s);
// SIGUSR1 and SIGUSR2 call the diagnostics actions. Installed before the
// command line is read; everything else keeps its default action.
namespace platform::service {

struct SignalActions {
  std::function<void()> on_usr1;  // stack dump
  std::function<void()> on_usr2;  // profiling on/off
};

void InstallSignalWatcher(SignalActions actions = {});
// Diagnostics actions can be set once the environment is ready.
void SetSignalActions(SignalActions actions);

// Hooks run in the background when SIGTERM arrives (the HTTP server's drain).
void AddWrapUpHook(std::function<void()> hook);
// Hooks run 1 s after SIGTERM if the process still lives (tracer flush, ...).
void AddShutdownHook(std::function<void()> hook);
// Waits until every wrap-up hook started by SIGTERM has finished.
void WaitForWrapUp();

}  // namespace platform::service
