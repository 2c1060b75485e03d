/*
 * Checks that each of the three option decoders maps exactly its listed names to their values.
 * Names that differ only in case, the empty name, extended or shortened names and a name with a
 * leading space all decode to no value.
 */
#include "platform/conf/conf.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(OptionNamesTest, EachNameDecodesToItsOwnValueAndNothingElseDecodes) {
  // "File" and "files" show that matching is case-sensitive and neither a prefix nor an extension
  // of a name is accepted.
  const std::pair<const char*, std::optional<LogMode>> modes[] = {
      {"console", LogMode::kConsole}, {"file", LogMode::kFile}, {"volume", LogMode::kVolume},
      {"File", std::nullopt},         {"", std::nullopt},       {"files", std::nullopt},
  };
  for (const auto& [name, want] : modes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseLogMode(name), want);
  }
  const std::pair<const char*, std::optional<LogEncoding>> encodings[] = {
      {"json", LogEncoding::kJson}, {"plain", LogEncoding::kPlain}, {"JSON", std::nullopt}, {"text", std::nullopt}};
  for (const auto& [name, want] : encodings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseLogEncoding(name), want);
  }
  const std::pair<const char*, std::optional<ServiceMode>> services[] = {
      {"dev", ServiceMode::kDev}, {"test", ServiceMode::kTest}, {"rt", ServiceMode::kRt}, {"pre", ServiceMode::kPre},
      {"pro", ServiceMode::kPro}, {"prod", std::nullopt},       {"pr", std::nullopt},     {" pro", std::nullopt},
  };
  for (const auto& [name, want] : services) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseServiceMode(name), want);
  }
}

}  // namespace
}  // namespace platform
