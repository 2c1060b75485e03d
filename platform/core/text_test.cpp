/*
 * Table-driven tests of the text helpers: UTF-8 validation, cut points that keep characters whole,
 * clipping with a "..." mark, escaping of bytes that could end or steer a log line, and
 * percent-decoding with the offset of the first bad escape. Each table row gives an input and the
 * exact result expected, so a changed rule shows up as a failing row.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(TextTest, CutPointNeverSplitsACharacter) {
  struct Case {
    std::string s;
    size_t max;
    size_t want;
  };
  // CutPoint gives the largest byte count up to max that ends on a character boundary: in "h" plus
  // the two-byte é, max 2 would end inside é, so the cut falls back to 1; a four-byte emoji with
  // max 3 leaves 0, since no whole character fits.
  const Case cases[] = {
      {"hello", 10, 5},
      {"hello", 3, 3},
      {"h\xC3\xA9llo", 2, 1},
      {"h\xC3\xA9llo", 3, 3},
      {"\xF0\x9F\x98\x80x", 3, 0},
      {"\xF0\x9F\x98\x80x", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " " + std::to_string(c.max));
    EXPECT_EQ(CutPoint(c.s, c.max), c.want);
  }
}

// Clip cuts at the same boundary and adds "..." only when something was dropped, so a result may
// be up to three bytes longer than max: "ab" plus é with max 3 cuts at 2 and gives "ab...".
TEST(TextTest, ClipKeepsShortTextsAndMarksCutOnes) {
  struct Case {
    std::string s;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      {"ab\xC3\xA9", 3, "ab..."},     // é would be split
      {"a\xE2\x82\xAC!", 3, "a..."},  // € would be split
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clip(c.s, c.max), c.want) << Quote(c.s) << " " << c.max;
  }
  // An 8 MiB input: AppendClipped keeps what out already holds and adds at most kQuoteBytes bytes
  // of the input, then the mark.
  std::string big(8 << 20, 'A');
  std::string out = "x";
  AppendClipped(out, big);
  EXPECT_EQ(out, "x" + std::string(kQuoteBytes, 'A') + "...");
}

TEST(TextTest, LineSafeEscapesWhatCouldEndOrSteerALine) {
  struct Case {
    std::string s;
    std::string want;
  } cases[] = {
      {"50% <ok> \"q\" \\n", "50% <ok> \"q\" \\n"},  // printable text, backslashes included, as it is
      {"a\tb", "a\tb"},
      {"x\n{\"level\":\"info\"}\n", "x\\n{\"level\":\"info\"}\\n"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"del\x7f", "del\\x7f"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"csi\xC2\x9B[1m nel\xC2\x85", "csi\\u009b[1m nel\\u0085"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineSafe(c.s), c.want) << Quote(c.s);
  }
  // The limit counts input bytes, not output: the first three bytes "ab\n" become four characters
  // before the mark.
  EXPECT_EQ(LineSafe("ab\ncd", 3), "ab\\n...");
  // With the default limit, kQuoteBytes newlines each grow to two characters, and three more come
  // from the mark.
  EXPECT_EQ(LineSafe(std::string(5000, '\n')).size(), 2 * kQuoteBytes + 3);
}

TEST(TextTest, PercentDecodeTakesWholeEscapesOnly) {
  const struct {
    std::string in;
    PlusIs plus;
    std::optional<std::string> out;
    // bad is the offset of the first '%' not followed by two hex digits, npos when every escape is
    // whole; in "%%41" the first '%' is already bad because its next character is '%'.
    size_t bad;
  } cases[] = {
      {"", PlusIs::kPlus, "", std::string::npos},
      {"/from/you", PlusIs::kPlus, "/from/you", std::string::npos},
      {"a%20b%2fc%2F", PlusIs::kPlus, "a b/c/", std::string::npos},
      {"%41%6a%00z", PlusIs::kPlus, std::string("Aj\0z", 4), std::string::npos},
      {"%ff%FF", PlusIs::kPlus, "\xff\xff", std::string::npos},
      {"a+b%2B", PlusIs::kPlus, "a+b+", std::string::npos},
      {"a+b%2B+", PlusIs::kSpace, "a b+ ", std::string::npos},
      {"%2525", PlusIs::kPlus, "%25", std::string::npos},
      {"%", PlusIs::kPlus, std::nullopt, 0},
      {"ab%4", PlusIs::kPlus, std::nullopt, 2},
      {"%41%zz", PlusIs::kSpace, std::nullopt, 3},
      {"%%41", PlusIs::kPlus, std::nullopt, 0},
      {"x%4g%41", PlusIs::kPlus, std::nullopt, 1},
  };
  // In every row out is empty exactly when bad is set, so decoding fails precisely where
  // FindBadEscape finds an escape. "%2525" decodes only once, to "%25", and "%2B" always yields
  // '+', whichever PlusIs is chosen.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(PercentDecode(tc.in, tc.plus), tc.out);
    EXPECT_EQ(FindBadEscape(tc.in), tc.bad);
  }
}

}  // namespace
}  // namespace platform
