// Test support: tests that need a real server (MariaDB, etcd) or a tool the
// install script brings (promtool, the etcd binaries) skip when one runs them
// by hand without it. Where the test scripts started the servers
// (ACTION_TEST_REQUIRE lists them) or in CI, a missing one is a broken run,
// and the test fails instead of passing as skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::testing {

// Whether `what` ("mysql", "etcd", "tools") must be present in this run.
inline bool Required(std::string_view what) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    return true;
  }
  const char* listed = std::getenv("ACTION_TEST_REQUIRE");
  if (listed == nullptr) {
    return false;
  }
  std::istringstream words{std::string(listed)};
  for (std::string word; words >> word;) {
    if (word == what) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::testing

// In a test or SetUp, where GTEST_SKIP would go: fails when `what` is
// required in this run, skips otherwise; the message says what is missing.
#define ACTION_SKIP_UNLESS_REQUIRED(what, message)                              \
  if (::platform::testing::Required(what)) {                                    \
    GTEST_FAIL() << (message) << " (" << (what) << " is required in this run)"; \
  } else                                                                        \
    GTEST_SKIP() << (message)
