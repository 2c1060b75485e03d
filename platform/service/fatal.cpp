/*
 * Ends the process on purpose: Fatal writes the reason and stack to standard error and the log,
 * then Exit runs the shutdown hooks, closes the log and calls _exit.
 */
#include "platform/service/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/log/log.h"
#include "platform/service/signals.h"

namespace platform::service {
namespace {

// Longest wait for the log writers of an ending process.
constexpr auto kLogCloseLimit = std::chrono::seconds(1);

}  // namespace

std::string DatePrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Fatal(const Error& reason) {
  std::string text = DetailedText(reason) + "\n\n" + Stack::Capture(2).Format();
  std::string line = DatePrefix() + text;
  // Every stderr line ends in a newline, whatever the text ends with.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  logx::Severe(text);
  Exit(1);
}

void PrepareToEnd() {
  static platform::Mutex mu;
  // Concurrent enders are serialised; a later caller runs the hooks and the close after the first
  // has finished.
  platform::MutexLock lock(mu);
  RunShutdownHooks();
  logx::Close(kLogCloseLimit);
}

void Exit(int code) {
  PrepareToEnd();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace platform::service
