/*
 * Checks three encoding pieces in isolation. Time layouts written in reference-date notation are
 * checked under POSIX TZ strings. JSON escaping of arbitrary bytes is parsed back with rapidjson
 * to confirm the output is valid and decodes to the expected text. Plain-text escaping and
 * AppendMillis rounding are also covered.
 */
#include "platform/log/encode.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "platform/core/json_escape.h"
#include "platform/log/test_util.h"
#include "platform/log/timefmt.h"

namespace platform::logx {
namespace {

using testing::SetTimeZone;
using testing::UtcNanos;

// Nanoseconds are converted to the system clock's own duration, which truncates to that clock's
// resolution.
std::chrono::system_clock::time_point At(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST(TimeLayoutTest, WritesTheReferenceLayout) {
  struct Case {
    const char* tz;
    const char* layout;
    const char* want;
  };
  // 2024-03-05 06:07:09.123456789 UTC, a Tuesday, day 65 of the year.
  const int64_t ns = UtcNanos(2024, 3, 5, 6, 7, 9, 123) + 456789;
  const Case cases[] = {
      {"UTC0", "2006-01-02T15:04:05.000Z07:00", "2024-03-05T06:07:09.123Z"},
      {"<+08>-8", "2006-01-02T15:04:05.000Z07:00", "2024-03-05T14:07:09.123+08:00"},
      {"<-0530>5:30", "2006-01-02T15:04:05.000Z07:00", "2024-03-05T00:37:09.123-05:30"},
      {"UTC0", "2006-01-02 15:04:05", "2024-03-05 06:07:09"},
      {"UTC0", "02/01/06 3:4:5 PM", "05/03/24 6:7:9 AM"},
      {"<+08>-8", "Mon Jan _2 03:04:05pm MST -0700", "Tue Mar  5 02:07:09pm +08 +0800"},
      {"UTC0", "Monday, January 2, 2006 002", "Tuesday, March 5, 2024 065"},
      {"UTC0", "15:04:05.999999", "06:07:09.123456"},
      {"UTC0", "15:04:05,000000000", "06:07:09,123456789"},
      {"UTC0", "2006-01-02T15:04:05Z07:00", "2024-03-05T06:07:09Z"},
      {"UTC0", "-07:00:00 -07 Z07", "+00:00:00 +00 Z"},
      {"UTC0", "[level] 2006", "[level] 2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.layout);
    // Local date parts depend on the zone, so the zone is set before each case is formatted.
    SetTimeZone(c.tz);
    EXPECT_EQ(TimeLayout(c.layout).Format(At(ns)), c.want);
  }
  // A ".999" fraction that is all zeros vanishes with its dot.
  SetTimeZone("UTC0");
  EXPECT_EQ(TimeLayout("05.999").Format(At(UtcNanos(2024, 3, 5, 6, 7, 9, 0))), "09");
}

TEST(EscapeTest, ProducesValidJsonForAnyBytes) {
  struct Case {
    std::string in;
    std::string decoded;  // what a JSON reader gets back
  };
  // In these cases each byte of an invalid UTF-8 sequence decodes to one U+FFFD. For example, the
  // four-byte value beyond U+10FFFF gives four replacements.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"line\nbreak\r\ttab\b\f", "line\nbreak\r\ttab\b\f"},
      {std::string("nul\0bell\x07 del\x7f", 14), std::string("nul\0bell\x07 del\x7f", 14)},
      {"ünïcödé 日本 😀", "ünïcödé 日本 😀"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too big \xF4\x90\x80\x80", "too big \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    json::AppendQuoted(out, c.in, json::Escaping::kLog);
    // Even an input full of newlines must come out with no raw newline, so the entry stays on one
    // line.
    EXPECT_EQ(out.find('\n'), std::string::npos);
    rapidjson::Document doc;
    // The encoding-validation flag makes rapidjson reject any invalid UTF-8 left in the output.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(out.data(), out.size());
    ASSERT_FALSE(doc.HasParseError()) << out;
    ASSERT_TRUE(doc.IsString());
    EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), c.decoded);
  }
}

TEST(EscapeTest, PlainTextKeepsOneLine) {
  std::string out;
  json::AppendEscaped(out, "a \"b\"\nc\td\x01\xff", json::Escaping::kLogText);
  // Plain text leaves quotes alone but escapes line breaks, tabs and control bytes, and it
  // replaces the invalid 0xff byte with U+FFFD.
  EXPECT_EQ(out, "a \"b\"\\nc\\td\\u0001\xEF\xBF\xBD");
}

TEST(MillisTest, TenthsOfAMillisecond) {
  struct Case {
    double ms;
    const char* text;
  } cases[] = {
      {0, "0.0ms"},         {2.0, "2.0ms"},
      {12.34, "12.3ms"},    {0.06, "0.1ms"},
      {1.25, "1.2ms"},      {1.35, "1.4ms"},
      {999.96, "1000.0ms"}, {123456.78, "123456.8ms"},
      {-1.5, "-1.5ms"},     {1e16, "10000000000000000.0ms"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that AppendMillis appends to the string and does not overwrite it.
    std::string out = "x";
    AppendMillis(out, c.ms);
    EXPECT_EQ(out, std::string("x") + c.text) << c.ms;
  }
}

}  // namespace
}  // namespace platform::logx
