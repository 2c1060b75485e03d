#include "platform/core/json_escape.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "platform/core/rapidjson_text.h"

namespace platform::json {
namespace {

// Where the rule sets agree and where they must differ: the response body's
// escaping and the log line's are each what clients and log readers already
// receive.
TEST(JsonEscapeTest, EachRuleSetWritesItsOwnBytes) {
  const struct {
    std::string in;
    std::string body, log, text;
  } cases[] = {
      {"plain text /", "plain text /", "plain text /", "plain text /"},
      {"q\"b\\", R"(q\"b\\)", R"(q\"b\\)", "q\"b\\"},
      {"<a>&", R"(\u003ca\u003e\u0026)", "<a>&", "<a>&"},
      {"n\nr\rt\t", R"(n\nr\rt\t)", R"(n\nr\rt\t)", R"(n\nr\rt\t)"},
      {"b\bf\f", R"(b\u0008f\u000c)", R"(b\bf\f)", R"(b\bf\f)"},
      {std::string("nul\0us\x1f", 7), R"(nul\u0000us\u001f)", R"(nul\u0000us\u001f)", R"(nul\u0000us\u001f)"},
      {"del\x7f", "del\x7f", R"(del\u007f)", R"(del\u007f)"},
      {"日本 \xF0\x9F\x98\x80", "日本 \xF0\x9F\x98\x80", "日本 \xF0\x9F\x98\x80", "日本 \xF0\x9F\x98\x80"},
      {"ls\xE2\x80\xA8", R"(ls\u2028)", "ls\xE2\x80\xA8", "ls\xE2\x80\xA8"},
      {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},
      {"bad\xff", R"(bad\ufffd)", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      {"cut \xE4\xB8", R"(cut \ufffd\ufffd)", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", R"(surrogate \ufffd\ufffd\ufffd)", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    const std::pair<Escaping, const std::string*> sets[] = {
        {Escaping::kBody, &tc.body}, {Escaping::kLog, &tc.log}, {Escaping::kLogText, &tc.text}};
    for (const auto& [rules, want] : sets) {
      SCOPED_TRACE(static_cast<int>(rules));
      std::string out = "x";
      AppendEscaped(out, tc.in, rules);
      EXPECT_EQ(out, "x" + *want);
      out.clear();
      AppendQuoted(out, tc.in, rules);
      EXPECT_EQ(out, "\"" + *want + "\"");
    }
  }
}

// The plain runs are found 16 and 8 bytes at a time with overlapping loads:
// a byte that needs escaping must be found at every offset of every length,
// and no plain byte stopped at.
TEST(JsonEscapeTest, SkipPlainStopsAtTheFirstSpecialByteAtAnyOffset) {
  const struct {
    Escaping rules;
    std::string special;
    std::string plain;  // plain under these rules though special under others
  } cases[] = {
      {Escaping::kBody, "<", "\x7f"},
      {Escaping::kLog, "\x7f", "<"},
      {Escaping::kLogText, "\x01", "\""},
      {Escaping::kLog, "\xC3", "&"},
  };
  for (const auto& tc : cases) {
    for (size_t len = 0; len < 40; ++len) {
      std::string plain;
      for (size_t k = 0; k < len; ++k) plain += k % 3 == 0 ? tc.plain : "a";
      SCOPED_TRACE(testing::Message() << static_cast<int>(tc.rules) << " length " << len);
      EXPECT_EQ(SkipPlain(plain, 0, tc.rules), plain.size());
      for (size_t at = 0; at <= len; ++at) {
        std::string s = plain.substr(0, at) + tc.special + plain.substr(at);
        ASSERT_EQ(SkipPlain(s, 0, tc.rules), at) << "special byte at " << at;
      }
    }
  }
}

// Texts handed to a RapidJSON writer take these rules, as keys and values,
// with the writer's separators around them; its own would let an invalid
// byte through into the document.
TEST(JsonEscapeTest, RapidJsonWritersTakeTheTextsEscapedHere) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  WriteText(w, "k\x01");
  w.StartArray();
  WriteText(w, "bad\xff");
  w.Int(1);
  WriteText(w, "del\x7f");
  w.EndArray();
  WriteText(w, "next");
  WriteText(w, "<b>", Escaping::kBody);
  w.EndObject();
  EXPECT_TRUE(w.IsComplete());
  EXPECT_EQ(std::string(buf.GetString(), buf.GetSize()),
            "{\"k\\u0001\":[\"bad\xEF\xBF\xBD\",1,\"del\\u007f\"],\"next\":\"\\u003cb\\u003e\"}");
}

}  // namespace
}  // namespace platform::json
