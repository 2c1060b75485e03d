/*
 * Checks the kBody escaper and the JsonWriter built on it. The tests cover an escaping table, a
 * sweep of special bytes across every offset and length path, comma and colon placement, raw
 * values, documents spanning many blocks, WriteJson's headers and its 500 fallback, and the Quote
 * and UTF-8 helpers.
 */
#include "platform/httpx/json_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/core/json_escape.h"
#include "platform/core/text.h"
#include "platform/httpx/response.h"

namespace platform::httpx {
namespace {

TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"中文 ok", "\"中文 ok\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\u2028ps\u2029")"},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"truncated \xE4\xB8", R"("truncated \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too big \xF4\x90\x80\x80", R"("too big \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    json::AppendQuoted(out, c.in, json::Escaping::kBody);
    EXPECT_EQ(out, c.out);
  }
}

// Texts are tested in blocks and overlapping pieces; a byte that needs care
// must be caught at any offset, also with another one after it, by the
// writer's values and members as well.
TEST(JsonStringTest, EscapesAtEveryOffset) {
  const JsonTextObject shape{"k", "v<"};
  struct Special {
    std::string in;
    std::string out;
  };
  const std::vector<Special> specials = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x7f", "\x7f"},
      {"\xff", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto& sp : specials) {
    // Offsets up to 33 and tails up to 17 move the special byte through the 4..7, 8..16, 17..32
    // and longer paths, and across the head/tail overlaps. An odd tail appends "&", so a second
    // special byte after the first is also caught.
    for (size_t at = 0; at < 34; ++at) {
      for (size_t tail = 0; tail < 18; ++tail) {
        const std::string before(at, 'a');
        const std::string after(tail, 'z');
        SCOPED_TRACE(testing::Message() << sp.out << " after " << at << " bytes, before " << tail);
        std::string out;
        const bool more = tail % 2 == 1;
        const std::string in = before + sp.in + after + (more ? "&" : "");
        const std::string want = "\"" + before + sp.out + after + (more ? "\\u0026" : "") + "\"";
        json::AppendQuoted(out, in, json::Escaping::kBody);
        ASSERT_EQ(out, want);
        http::Body written;
        JsonWriter w(written);
        w.BeginArray();
        // There are two values for the shape's two keys, and both get the same escaped text.
        const std::string_view values[] = {in, in};
        w.TextObject(shape, values);
        w.String(in);
        w.EndArray();
        ASSERT_EQ(written, "[{\"k\":" + want + ",\"v\\u003c\":" + want + "}," + want + "]");
      }
    }
  }
}

TEST(JsonWriterTest, NestedContainersGetTheirCommas) {
  http::Body out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest uint64 takes 20 digits, within the 24 bytes Int and Uint ask for.
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  w.Key("c<");
  w.String("x");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,{},[],null],"b":true,"c\u003c":"x"})");
}

// Keys and raw values take the commas and colons of the values they stand
// for; the room asked for up front never shows in the text.
TEST(JsonWriterTest, KeysAndRawValues) {
  // The body already holds "x", and the writer's text must follow it.
  http::Body out("x");
  // The 4096 bytes are only reserved; the expected text shows no padding from them.
  JsonWriter w(out, 4096);
  w.BeginArray();
  w.BeginObject();
  w.Key("a");
  w.Raw(http::Body(R"([1,"two"])"));
  w.Key("c<");
  w.String("v");
  w.Key("plain");
  w.Int(3);
  // An empty key is still written quoted, as "".
  w.Key("");
  w.Null();
  w.EndObject();
  w.Raw(http::Body("{}"));
  const std::string_view values[] = {"m", "<", ""};
  w.TextObject(JsonTextObject{"a", "", "c<"}, values);
  // An empty shape with no values writes {}.
  w.TextObject(JsonTextObject{}, {});
  w.EndArray();
  EXPECT_EQ(out, R"(x[{"a":[1,"two"],"c\u003c":"v","plain":3,"":null},{},{"a":"m","":"\u003c","c\u003c":""},{}])");
  // One key with no values throws before anything is written.
  EXPECT_THROW(w.TextObject(JsonTextObject{"a"}, {}), std::invalid_argument);
}

TEST(JsonWriterTest, PlainTextsOfEveryLength) {
  http::Body out;
  std::string want = "[";
  JsonWriter w(out);
  w.BeginArray();
  for (size_t n = 0; n < 40; ++n) {
    std::string text;
    // Letters only, so nothing needs escaping, and lengths 0..39 reach every PutPlain branch.
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    w.String(text);
    want += (n ? ",\"" : "\"") + text + "\"";
  }
  w.EndArray();
  EXPECT_EQ(out, want + "]");
}

// A document much larger than the room the writer starts with (many blocks),
// after text already in the body, with escaped texts between plain ones.
TEST(JsonWriterTest, LongDocumentFollowsEarlierText) {
  http::Body out("prefix ");
  std::string want = "prefix [";
  {
    JsonWriter w(out);
    w.BeginArray();
    for (int i = 0; i < 500; ++i) {
      const std::string n = std::to_string(i);
      w.BeginObject();
      w.Key("k" + n);
      if (i % 3 == 0) {
        w.String("a<" + n);
      } else {
        w.String("plain value " + n);
      }
      w.Key(i % 7 == 0 ? "q\"" : "n");
      w.Int(-i);
      w.EndObject();
      want += (i ? ",{\"k" : "{\"k") + n + "\":";
      want += i % 3 == 0 ? "\"a\\u003c" + n + "\"" : "\"plain value " + n + "\"";
      want += (i % 7 == 0 ? ",\"q\\\"\":" : ",\"n\":") + std::to_string(-i) + "}";
    }
    w.EndArray();
    want += "]";
    EXPECT_EQ(out, want);
    // More than one piece shows the document grew by new blocks.
    EXPECT_GT(out.PieceCount(), 1u);
    // At depth 0 the value gets no comma and is settled at once. The destructor settles again at
    // the end of the scope.
    w.Bool(false);
  }
  EXPECT_EQ(out, want + "false");
}

// Raw pieces of any size are taken in by their blocks; the small values
// after them still land right behind them.
TEST(JsonWriterTest, LargeRawPiecesKeepTheTextAroundThem) {
  http::Body out("pre ");
  std::string want = "pre [";
  JsonWriter w(out);
  w.BeginArray();
  // Raw pieces of very different sizes are appended as blocks. After each one the writer must open
  // new room for the following key.
  for (size_t n : {size_t{1}, size_t{100}, size_t{5000}, size_t{70000}, size_t{3}, size_t{200000}}) {
    const std::string raw = "\"" + std::string(n, 'r') + "\"";
    w.BeginObject();
    w.Key("a");
    w.Raw(http::Body(raw));
    w.Key("b");
    w.Uint(n);
    w.EndObject();
    want += std::string(want.back() == '[' ? "" : ",") + "{\"a\":" + raw + ",\"b\":" + std::to_string(n) + "}";
  }
  w.EndArray();
  EXPECT_EQ(out, want + "]");
}

TEST(WriteJsonTest, SetsHeadersAndStatus) {
  http::Response w;
  WriteJson(Context::Background(), w, 200, [](JsonWriter& j) {
    j.BeginObject();
    j.Key("k");
    j.String("v&");
    j.EndObject();
  });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, R"({"k":"v\u0026"})");
}

TEST(WriteJsonTest, UnwritableValueAnswersPlain500) {
  http::Response w;
  WriteJson(Context::Background(), w, 200, [](JsonWriter& j) {
    // The 65th BeginArray throws length_error. WriteJson then drops the partial "[[[" text and
    // answers with the message plus a line feed.
    for (int i = 0; i <= JsonWriter::kMaxDepth; ++i) j.BeginArray();
  });
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.GetOr("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.GetOr("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "json: nesting deeper than 64 levels\n");
}

TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  EXPECT_EQ(Quote("ip"), "\"ip\"");
  // Control and invalid bytes become \x escapes, while valid UTF-8 such as 中 is kept.
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xff中"), "\"a\\\"b\\\\c\\n\\x01\\xff中\"");
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  std::string out;
  // The invalid bytes \xff and \xfe each become EF BF BD, while the valid é is kept.
  AppendValidUtf8(out, "ok\xC3\xA9\xff\xfe!");
  EXPECT_EQ(out, "ok\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_TRUE(ValidUtf8("ok\xC3\xA9"));
  EXPECT_FALSE(ValidUtf8("\xC3"));
}

}  // namespace
}  // namespace platform::httpx
