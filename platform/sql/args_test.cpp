/*
 * Checks how RenderStatement quotes and escapes texts, renders nullable and integer arguments,
 * leaves quoted spans alone, shortens long texts and rejects a wrong argument count. Render wraps
 * the call so that a failure shows up as a test error.
 */
#include "platform/sql/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::sql {
namespace {

// Matches the NullableText concept through its String and Valid members, so it converts to a
// nullable Arg.
struct Nullable {
  std::string String;
  bool Valid = false;
};

// A failed render is recorded as a test failure and yields an empty string, so the comparison
// after it fails too.
std::string Render(std::string_view q, const std::vector<Arg>& args) {
  auto r = RenderStatement(q, args);
  EXPECT_TRUE(r.ok()) << ErrorText(r.error());
  return r.ok() ? r.value() : "";
}

TEST(RenderStatementTest, TextsAreQuotedAndEscaped) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"say \"hi\"", "'say \\\"hi\\\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("nul\0byte", 8), "'nul\\0byte'"},
      {"line\nfeed\rreturn", "'line\\nfeed\\rreturn'"},
      {"ctrl\x1aZ", "'ctrl\\ZZ'"},
      {"tab\tstays", "'tab\tstays'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    EXPECT_EQ(Render("x = ?", {Arg(tc.arg)}), "x = " + tc.want);
  }
}

TEST(RenderStatementTest, KindsAndQuotedSpans) {
  Nullable valid{"v", true}, empty{"", true}, null{"", false};
  // The int and the int64_t both take the Integer constructor; Valid false renders as false after
  // the empty text.
  EXPECT_EQ(Render("? ? ? ? ?", {valid, empty, null, 42, int64_t{-7}}), "{v true} { true} { false} 42 -7");
  // Placeholders inside quotes and backquotes are not placeholders.
  EXPECT_EQ(Render("select '?', \"?\", `a?b`, ? from t where c = 'it\\'s ?' and d = ?", {1, "x"}),
            "select '?', \"?\", `a?b`, 1 from t where c = 'it\\'s ?' and d = 'x'");
  EXPECT_EQ(Render("if (? = '', true , `id` = ?)", {"", ""}), "if ('' = '', true , `id` = '')");
  // A quote left open runs to the end, a trailing backslash included.
  EXPECT_EQ(Render("a = ? and b = 'open ? \\", {1}), "a = 1 and b = 'open ? \\");
  EXPECT_EQ(Render("`x\\` = ?", {2}), "`x\\` = 2");
}

TEST(RenderStatementTest, LongTextsAreShownInPart) {
  const std::string big(8 << 20, 'A');
  Nullable nullable{big, true};
  EXPECT_EQ(Render("a = ? and b = ?", {Arg(big), nullable}),
            "a = '" + std::string(4096, 'A') + "...' and b = {" + std::string(4096, 'A') + "... true}");
  // The cut comes before escaping, so an escaped text may render longer.
  std::string escaped;
  for (int i = 0; i < 4096; ++i) escaped += "\\'";
  // The 5000 quotes are cut to 4096, and each of these then escapes to two characters.
  EXPECT_EQ(Render("?", {Arg(std::string(5000, '\''))}), "'" + escaped + "...'");
}

TEST(RenderStatementTest, ArgumentCountMustMatch) {
  auto fewer = RenderStatement("a = ? and b = ?", std::vector<Arg>{"x"});
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(ErrorText(fewer.error()), "wrong number of args, need 2, but got 1");
  // The only ? sits inside quotes, so the query needs 0 arguments against the 1 given.
  auto more = RenderStatement("a = '?'", std::vector<Arg>{"x"});
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(ErrorText(more.error()), "wrong number of args, need 0, but got 1");
}

}  // namespace
}  // namespace platform::sql
