/*
 * Table-driven tests of the wire helpers: SplitTarget's decoding and refusals, the shape of
 * HttpDate, AppendHead's status line, framing and header handling, the Bodiless statuses and
 * PlainAnswer's header. The AppendHead cases compare whole heads after removing the server's Date
 * line, whose text changes each second.
 */
#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform::http::internal {
namespace {

TEST(SplitTarget, DecodesThePathAndKeepsTheQueryRaw) {
  // Each row gives a target, whether it splits, and the expected path and query; path and query
  // are checked only when it splits.
  const struct {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/from/you", true, "/from/you", ""},
      {"/a%20b?x=%20&y", true, "/a b", "x=%20&y"},
      {"/a%3Fb", true, "/a?b", ""},
      {"/%41%6a", true, "/Aj", ""},
      {"/a?%zz", true, "/a", "%zz"},
      {"/?", true, "/", ""},
      {"http://host:8080/p?q=1", true, "/p", "q=1"},
      {"https://host/p%2Fq", true, "/p/q", ""},
      {"http://host?q=1", true, "/", "q=1"},
      {"http://host", true, "/", ""},
      // Escapes that are cut short or not hexadecimal cannot be routed.
      {"/%zz", false, "", ""},
      {"/a%4", false, "", ""},
      {"/a%", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
      {"from/you", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request req;
    // A wrong verdict ends the test, so the fields of a refused split are never compared.
    ASSERT_EQ(SplitTarget(tc.target, &req), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(req.path, tc.path);
      EXPECT_EQ(req.raw_query, tc.query);
    }
  }
}

TEST(HttpDate, IsAnImfFixdateInGmt) {
  // Checks the fixed-length form: a three-letter day, two-digit day of month, three-letter month,
  // four-digit year, the time and the literal GMT.
  EXPECT_TRUE(
      std::regex_match(HttpDate(), std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << HttpDate();
}

// The head without its Date line, which changes every second; whether the
// server added one is reported apart.
std::string WithoutDate(const std::string& head, bool* had_date) {
  // Searches for the exact line the server would write now, so a handler's own Date with other
  // text is left in place and reported as absent.
  std::string date = "Date: " + HttpDate() + "\r\n";
  size_t at = head.find(date);
  *had_date = at != std::string::npos;
  if (!*had_date) return head;
  return head.substr(0, at) + head.substr(at + date.size());
}

TEST(AppendHead, WritesStatusFramingAndTheHandlersHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // stays_open is AppendHead's return value, server_date whether the server added Date, head the
  // expected text with any server Date line taken out.
  const struct {
    const char* name;
    int status;
    H headers;
    std::string body;
    int version;
    bool keep_alive;
    bool stays_open;
    bool server_date;
    std::string head;
  } cases[] = {
      {"plain answer",
       200,
       {{"Content-Type", "application/json"}},
       "{}",
       11,
       true,
       true,
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"last answer",
       404,
       {},
       "",
       11,
       false,
       false,
       true,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"1.0 keep-alive is announced",
       200,
       {},
       "x",
       10,
       true,
       true,
       true,
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"1.0 close is the default",
       200,
       {},
       "x",
       10,
       false,
       false,
       true,
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n"},
      {"handler framing is dropped",
       200,
       {{"content-length", "999"}, {"Transfer-Encoding", "chunked"}, {"connection", "keep-alive"}, {"X-A", "1"}},
       "abc",
       11,
       true,
       true,
       true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n"},
      {"handler close ends the keep-alive",
       200,
       {{"Connection", "Close"}},
       "",
       11,
       true,
       false,
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"handler date is kept",
       200,
       {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       "",
       11,
       true,
       true,
       false,
       "HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks cannot split the block",
       200,
       {{"X-Note\r\nX-Evil", "a\r\nX-Injected: 1\nb"}},
       "",
       11,
       true,
       true,
       true,
       "HTTP/1.1 200 OK\r\nX-Note  X-Evil: a  X-Injected: 1 b\r\nContent-Length: 0\r\n\r\n"},
      {"unregistered code",
       799,
       {},
       "",
       11,
       true,
       true,
       true,
       "HTTP/1.1 799 status code 799\r\nContent-Length: 0\r\n\r\n"},
      {"code outside three digits",
       1000,
       {},
       "",
       11,
       true,
       true,
       true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"code below 100 keeps its framing",
       42,
       {},
       "x",
       11,
       true,
       true,
       true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a{tc.status, tc.headers, Body(tc.body)};
    // The prefix shows that AppendHead appends to what out already holds rather than replacing it.
    std::string out = "kept|";
    // Bodiless is given the WireStatus code, so 42 counts as 500 and keeps its Content-Length.
    bool open = AppendHead(out, a, tc.version, tc.keep_alive, Bodiless(WireStatus(tc.status)));
    EXPECT_EQ(open, tc.stays_open);
    bool had_date;
    EXPECT_EQ(WithoutDate(out, &had_date), "kept|" + tc.head);
    EXPECT_EQ(had_date, tc.server_date);
  }
}

TEST(AppendHead, BodilessStatusesCarryNoLength) {
  for (int status : {100, 101, 204, 304}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(Bodiless(status));
    std::string out;
    // The body is non-empty, yet with bodiless set no Content-Length line is written whatever the
    // Answer holds.
    AppendHead(out, Answer{status, {}, Body("ignored")}, 11, true, true);
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
  }
  // 205 falls outside the rule: only codes below 200, 204 and 304 are bodiless.
  for (int status : {200, 205, 404, 500}) {
    EXPECT_FALSE(Bodiless(status)) << status;
  }
}

TEST(PlainAnswer, TypesOnlyANonEmptyBody) {
  Answer text = PlainAnswer(400, "400 Bad Request");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "400 Bad Request");
  ASSERT_EQ(text.headers.size(), 1u);
  EXPECT_EQ(text.headers[0].first, "Content-Type");
  EXPECT_EQ(text.headers[0].second, "text/plain; charset=utf-8");
  // An empty body leaves the answer with no headers at all.
  EXPECT_TRUE(PlainAnswer(413, "").headers.empty());
}

}  // namespace
}  // namespace platform::http::internal
