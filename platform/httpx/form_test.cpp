/*
 * Checks the form parsers through their public functions. ParseQuery is checked on decoded values
 * and exact error texts, ParseMediaType on its normalised type and parameters, ParseMultipart on
 * acceptance under a memory limit, and ParseForm on which sources it reads for each method and
 * content type. Each table case runs under SCOPED_TRACE, so a failure names its case.
 */
#include "platform/httpx/form.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::httpx {
namespace {

TEST(ParseQueryTest, ValuesAndErrors) {
  Values v;
  // The empty piece between "&&" yields no pair, and "flag" without '=' gets an empty value. In
  // "a+b=c%2Bd", '+' becomes a space while %2B decodes to a literal '+', giving {"a b", "c+d"}.
  ASSERT_TRUE(ParseQuery("ip=10.0.0.1&a+b=c%2Bd&&flag&e=", &v).ok());
  const Values want = {{"ip", "10.0.0.1"}, {"a b", "c+d"}, {"flag", ""}, {"e", ""}};
  EXPECT_EQ(v, want);

  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> bad = {
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=1&b=%4", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    // A null output only validates, and the message must still match exactly.
    Error err = ParseQuery(c.query, nullptr);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(ParseMediaTypeTest, TypeAndParameters) {
  // The type and parameter names come out in lower case, and the quoted value loses its quotes and
  // backslash ("a b\"c" becomes a b"c). Parameters keep their order.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; x=1");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/form-data");
  const Values want = {{"boundary", "a b\"c"}, {"x", "1"}};
  EXPECT_EQ(mt->params, want);
  EXPECT_FALSE(ParseMediaType("").has_value());
  EXPECT_FALSE(ParseMediaType("json").has_value());
  EXPECT_FALSE(ParseMediaType("a/b/c").has_value());
}

TEST(ParseMultipartTest, Bodies) {
  struct Case {
    std::string name;
    std::string body;
    size_t max_memory;
    std::string error;  // empty: accepted
  };
  // The part without a file name holds "value a", 7 bytes. The file part's 10 bytes are not
  // counted, and the preamble and epilogue are skipped.
  const std::string ok =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue a\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n0123456789\r\n--XB--\r\nepilogue";
  // Limits of 7 and 6 around the 7-byte value show the limit is inclusive. In the "delimiter text
  // inside content" case, "x--XB y" and "--XBz" are expected to stay part content.
  const std::vector<Case> cases = {
      {"two parts", ok, 1024, ""},
      {"file parts do not count against memory", ok, 7, ""},
      {"values over the memory limit", ok, 6, "multipart: message too large"},
      {"bare line feeds", "--XB\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XB--", 1024, ""},
      {"empty part", "--XB\r\n\r\n--XB--\r\n", 1024, ""},
      {"only a final delimiter", "--XB--", 1024, ""},
      {"delimiter text inside content", "--XB\r\n\r\nx--XB y\r\n--XBz\r\n--XB--", 1024, ""},
      {"empty body", "", 1024, "multipart: NextPart: EOF"},
      {"no delimiter", "just text\r\n", 1024, "multipart: NextPart: EOF"},
      {"no closing delimiter", "--XB\r\nA: b\r\n\r\ndata", 1024, "multipart: NextPart: unexpected EOF"},
      {"headers cut short", "--XB\r\nA: b", 1024, "multipart: NextPart: unexpected EOF"},
      {"bad header line", "--XB\r\nno colon here\r\n\r\nx\r\n--XB--", 1024,
       "multipart: NextPart: malformed MIME header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary is passed without its leading dashes, and the bodies use "--XB".
    Error err = ParseMultipart(c.body, "XB", c.max_memory);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << ErrorText(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(ParseFormTest, SourcesByMethodAndContentType) {
  struct Case {
    std::string name;
    std::string method;
    std::string content_type;
    std::string query;
    std::string body;
    std::string error;
    bool read_body;
  };
  // read_body turns true only when a body parser ran: a form body on POST or PUT, or multipart on
  // any method, even GET. JSON, unparsable types and a form body on GET leave it false. In the PUT
  // case the body is parsed before the query, so "%zz" is reported, not "q=%1".
  const std::vector<Case> cases = {
      {"json body is not a form", "POST", "application/json", "a=1", "{\"a\":%zz}", "", false},
      {"form body on POST", "POST", "application/x-www-form-urlencoded", "", "a=%zz", "invalid URL escape \"%zz\"",
       true},
      {"form body error wins over query error", "PUT", "application/x-www-form-urlencoded; charset=utf-8", "q=%1",
       "a=%zz", "invalid URL escape \"%zz\"", true},
      {"form body ignored on GET", "GET", "application/x-www-form-urlencoded", "", "a=%zz", "", false},
      {"bad query", "GET", "", "a=%", "", "invalid URL escape \"%\"", false},
      {"multipart without boundary", "POST", "multipart/form-data", "", "x",
       "no multipart boundary param in Content-Type", true},
      {"multipart on GET", "GET", "multipart/form-data; boundary=b", "", "--b\r\n\r\nv\r\n--b--", "", true},
      {"broken multipart", "POST", "multipart/form-data; boundary=b", "", "--b\r\n",
       "multipart: NextPart: unexpected EOF", true},
      {"unparsable content type", "POST", "garbage", "", "a=%zz", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.raw_query = c.query;
    req.body = c.body;
    // The header is left unset for an empty content type, as in the "bad query" case.
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    // Starting at the opposite of the expected value proves that ParseForm writes the flag in
    // every case.
    bool read_body = !c.read_body;
    Error err = ParseForm(req, &read_body);
    EXPECT_EQ(read_body, c.read_body);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << ErrorText(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace platform::httpx
