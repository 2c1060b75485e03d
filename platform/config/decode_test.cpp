/*
 * Tests the decoding entry points: Quote's escaping, ParseDuration and ParseInt against accepted
 * texts and their exact error messages, and LoadText over a two-level sample schema. Every table
 * row runs under SCOPED_TRACE, so a failure names its input. The decode cases pass YAML text with
 * an "x.yaml" or "x.yml" path, so the extension chooses the parser before any schema rule runs.
 */
#include "platform/config/decode.h"

#include <gtest/gtest.h>

namespace platform::config {
namespace {

using namespace std::chrono_literals;

// Quotes, backslashes and control bytes are escaped, well-formed multi-byte text such as the
// accented row passes through, and a lone invalid byte is written as a hex escape.
TEST(QuoteTest, EscapesLikeDoubleQuotedLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"Port", "\"Port\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Quote(in), want);
  }
}

// The good rows show that a fraction finer than the unit is dropped ("1.5ns" gives 1ns), that a
// leading "+" or "." is accepted, and that both ends of the 64-bit nanosecond range can be
// reached.
TEST(ParseDurationTest, NotationAndErrors) {
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},
      {"1s", 1s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"1h", 1h},
      {"-1.5h", -90min},
      {"+2us", 2us},
      {"3\xC2\xB5s", 3us},
      {"1.5ns", 1ns},
      {".5s", 500ms},
      {"2h45m", 165min},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << ErrorText(d.error());
    EXPECT_EQ(d.value(), want);
  }
  // A bare number other than "0" needs a unit, and text after the last unit is refused. A total
  // past 64 bits of nanoseconds fails as invalid: for example, 3000000h is about 1.08e19 ns, which
  // is above INT64_MAX (about 9.22e18).
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(ErrorText(d.error()), want);
  }
}

// Only an optional sign and digits are accepted. Fractions and exponents are syntax errors, and
// one past INT64_MAX is a range error, while INT64_MIN itself parses.
TEST(ParseIntTest, DecimalWithin64Bits) {
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("42").value(), 42);
  const std::pair<std::string, std::string> bad[] = {
      {"8888.5", "parsing \"8888.5\" as int64: invalid syntax"},
      {"1e3", "parsing \"1e3\" as int64: invalid syntax"},
      {"-", "parsing \"-\" as int64: invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\" as int64: value out of range"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto i = ParseInt(text);
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(ErrorText(i.error()), want);
  }
}

struct Inner {
  std::string Id;
  int64_t Level = 0;
};

struct Sample {
  Inner Base;
  int64_t Open = 0;
  double Ratio = 0;
  std::map<std::string, std::string> Headers;
  std::vector<Inner> Items;
};

// Embed puts Inner's keys at Sample's top level, so "Id" fills Base.Id. The third and fourth Range
// values close the lower and upper bound. The cases below show this: Open refuses both 0 and 10,
// while Ratio accepts 0 but refuses 1.
std::shared_ptr<const Schema> SampleSchema() {
  auto inner = Record<Inner>().Field("Id", &Inner::Id).Field("Level", &Inner::Level, Default("3")).Build();
  return Record<Sample>()
      .Embed("Base", &Sample::Base, inner)
      .Field("Open", &Sample::Open, Default("5").In(Range{0, 10, false, false}))
      .Field("Ratio", &Sample::Ratio, Default("0.5").In(Range{0, 1, true, false}))
      .Field("Headers", &Sample::Headers, Optional())
      .SectionList("Items", &Sample::Items, inner, Optional())
      .Build();
}

// Items written as a quoted YAML string is parsed as JSON text, and its keys still match ignoring
// case. A JSON object where a list is expected fails, and so does a list item with no Id, whose
// error gives the path items[0].Id.
TEST(DecodeTest, OpenRangesMapsAndListsWrittenAsJsonText) {
  auto schema = SampleSchema();
  const struct {
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {"Id: x\nOpen: 9\nRatio: 0\n", ""},
      {"Id: x\nOpen: 10\n", "wrong number range setting"},
      {"Id: x\nOpen: 0\n", "wrong number range setting"},
      {"Id: x\nRatio: 1\n", "wrong number range setting"},
      {"Id: x\nRatio: 1e400\n", "parsing \"1e400\" as float64: value out of range"},
      {"Id: x\nHeaders: {a: 1}\n", "type mismatch for field \"headers.a\", expect \"string\", actual \"string\""},
      {"Id: x\nItems: '[{\"Id\": \"a\"}, {\"id\": \"b\", \"LEVEL\": 7}]'\n", ""},
      {"Id: x\nItems: '[1]'\n", "type mismatch"},
      {"Id: x\nItems: '{}'\n", "json: cannot decode object into a list"},
      {"Id: x\nItems: [{Level: 1}]\n", "field \"items[0].Id\" is not set"},
      {"Level: 1\n", "field \"Id\" is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = LoadText<Sample>(c.yaml, "x.yaml", *schema);
    EXPECT_EQ(r.ok() ? "" : ErrorText(r.error()), c.error);
  }
  // Lower-case top-level keys still match. Headers keeps two keys that differ only in case, so map
  // keys are not folded. The absent Level, Open and Ratio take their defaults of 3, 5 and 0.5.
  auto r = LoadText<Sample>(
      "id: x\nheaders: {X-Key: v, x-key: w}\nitems: '[{\"Id\": \"a\"}, {\"id\": \"b\", \"LEVEL\": 7}]'\n", "x.yml",
      *schema);
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ(r.value().Base.Id, "x");
  EXPECT_EQ(r.value().Base.Level, 3);
  EXPECT_EQ(r.value().Open, 5);
  EXPECT_EQ(r.value().Ratio, 0.5);
  EXPECT_EQ(r.value().Headers, (std::map<std::string, std::string>{{"X-Key", "v"}, {"x-key", "w"}}));
  ASSERT_EQ(r.value().Items.size(), 2u);
  EXPECT_EQ(r.value().Items[1].Id, "b");
  EXPECT_EQ(r.value().Items[1].Level, 7);
  EXPECT_EQ(r.value().Items[0].Level, 3);
}

// Id reached through Embed and the top-level field ID are the same key ignoring case, so loading
// is refused with a conflict error.
TEST(DecodeTest, KeysEqualIgnoringCaseAreRefused) {
  struct Twice {
    Inner Base;
    std::string Other;
  };
  auto inner = Record<Inner>().Field("Id", &Inner::Id).Build();
  auto schema = Record<Twice>().Embed("Base", &Twice::Base, inner).Field("ID", &Twice::Other).Build();
  auto r = LoadText<Twice>("Id: x\n", "x.yaml", *schema);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorText(r.error()), "conflict key ID, pay attention to anonymous fields");
}

}  // namespace
}  // namespace platform::config
