#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(TextTest, ValidUtf8JudgesEveryOffset) {
  // Each case is placed after 0 to 15 ASCII bytes and before 9 more, so that
  // it falls on every position of the eight-byte ASCII scan.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // an emoji
      {"\xEF\xBF\xBD", true},          // the replacement character itself
      {"\xC3", false},                 // cut short
      {"\xE2\x82", false},             // cut short
      {"\x80", false},                 // a lone continuation byte
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xFF", false},                 // never valid
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    for (size_t lead = 0; lead < 16; ++lead) {
      std::string s = std::string(lead, 'x') + c.text + "123456789";
      EXPECT_EQ(ValidUtf8(s), c.valid) << "lead " << lead << ": " << Quote(c.text);
    }
    // At the very end as well, where a cut-short sequence has no bytes after it.
    EXPECT_EQ(ValidUtf8(std::string(11, 'x') + c.text), c.valid) << Quote(c.text);
  }
}

}  // namespace
}  // namespace platform
