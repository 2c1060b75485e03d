#include "platform/service/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/log/log.h"

namespace platform::service {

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
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  logx::Severe(text);
  logx::Close();
  Exit(1);
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace platform::service
