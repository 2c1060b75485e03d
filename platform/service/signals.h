#pragma once

#include <functional>

// The process's reaction to signals: SIGTERM starts an orderly stop (wrap-up
// hooks at once, shutdown hooks after 1 s, a self-sent SIGTERM at 5.5 s);
// SIGUSR1 and SIGUSR2 call the diagnostics actions. Once the stop has begun,
// each of the three ends the process by its default action after the last
// words (PrepareToEnd). Installed before the command line is read;
// everything else keeps its default action.
namespace platform::service {

struct SignalActions {
  std::function<void()> on_usr1;  // stack dump
  std::function<void()> on_usr2;  // profiling on/off
};

// The diagnostics actions work from the start, before the logger is set up
// (they then write their files without logging them).
void InstallSignalWatcher(SignalActions actions = {});

// Hooks run in the background when SIGTERM arrives (the HTTP server's drain).
void AddWrapUpHook(std::function<void()> hook);
// Hooks run 1 s after SIGTERM if the process still lives (tracer flush, ...),
// and before any end the process chooses itself.
void AddShutdownHook(std::function<void()> hook);
// Starts the shutdown hooks unless they have been started already, and waits
// until they finish, at most 2 s from their start.
void RunShutdownHooks();
// Waits until every wrap-up hook started by SIGTERM has finished.
void WaitForWrapUp();

}  // namespace platform::service
