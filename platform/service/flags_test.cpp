/*
 * Table test for ParseFlags covering default, separate and '=' values, double hyphens, help,
 * unknown flags and a missing argument.
 */
#include "platform/service/flags.h"

#include <gtest/gtest.h>

namespace platform::service {
namespace {

// The usage expected for argv0 "./action" with the test's default path.
const char* kUsage = "Usage of ./action:\n  -f string\n    \tthe config file (default \"etc/action-api.yaml\")\n";

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"./action"}, "etc/action-api.yaml", -1, ""},
      {{"./action", "-f", "a.yaml"}, "a.yaml", -1, ""},
      {{"./action", "--f=b.yaml", "ignored", "-x"}, "b.yaml", -1, ""},
      {{"./action", "-f="}, "", -1, ""},
      {{"./action", "-h"}, "", 0, kUsage},
      {{"./action", "-help"}, "", 0, kUsage},
      {{"./action", "-x"}, "", 2, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"./action", "--port=1"}, "", 2, std::string("flag provided but not defined: -port\n") + kUsage},
      {{"./action", "-f"}, "", 2, std::string("flag needs an argument: -f\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = ParseFlags(c.args, "etc/action-api.yaml");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.output, c.output);
    // The config path matters only when parsing did not request an exit.
    if (c.exit_code < 0) {
      EXPECT_EQ(r.config_path, c.path);
    }
  }
}

}  // namespace
}  // namespace platform::service
