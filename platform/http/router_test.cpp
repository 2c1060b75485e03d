/*
 * Table tests for CleanPath and Router<int>: registration errors, and lookups covering cleaning,
 * case sensitivity, parameter binding, literal-before-parameter backtracking and the
 * method-not-allowed list. Each route's value is its index in routes, so a found lookup can check
 * both the value and the registered pattern.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using R = Router<int>;

TEST(CleanPath, Table) {
  // Paths without a leading slash are accepted, and "..." or ".b" are ordinary segments, not dot
  // segments.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/b", "/a/b"},
      {"/a/..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/...", "/a/..."},
      {"/a/.b/", "/a/.b"},
      {"/get-actions", "/get-actions"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(Router, RegistrationErrors) {
  R r;
  ASSERT_TRUE(r.Add("GET", "/get-actions", 1).ok());
  // "/get-actions/" counts as a duplicate because Add cleans the path before walking the tree, yet
  // the message quotes the path as it was given.
  const struct {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"get", "/x", "not a valid http method"},
      {"CONNECT", "/x", "not a valid http method"},
      {"", "/x", "not a valid http method"},
      {"GET", "", "path must begin with '/'"},
      {"GET", "from", "path must begin with '/'"},
      {"GET", "/get-actions", "duplicated item for /get-actions"},
      {"GET", "/get-actions/", "duplicated item for /get-actions/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Error err = r.Add(c.method, c.path, 2);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want);
  }
  // The same path under another method is a separate route.
  EXPECT_TRUE(r.Add("POST", "/get-actions", 3).ok());
}

TEST(Router, Lookup) {
  R r;
  // GET and PUT on "/from/:…" bind different parameter names because each method has its own tree;
  // the two DELETE routes share the "/from/:name" node, one holding a value and one going on to
  // "x".
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/add-actions"},    {"GET", "/from/:name"},    {"GET", "/get-actions"},
      {"GET", "/a/:x/c"},          {"GET", "/a/b/d"},         {"PUT", "/from/:who"},
      {"DELETE", "/from/:name/x"}, {"DELETE", "/from/:name"}, {"GET", "/"},
  };
  for (size_t i = 0; i < std::size(routes); ++i) {
    ASSERT_TRUE(r.Add(routes[i].first, routes[i].second, static_cast<int>(i)).ok()) << routes[i].second;
  }
  using O = R::Outcome;
  // HEAD gets kMethodNotAllowed with "GET" rather than reaching the GET route, and the allow list
  // follows the order methods were first registered (GET, PUT, DELETE), not alphabetical order.
  const struct {
    const char* method;
    const char* path;
    O outcome;
    int value;  // index of the route for kFound
    Params params;
    const char* allow;
  } cases[] = {
      {"POST", "/add-actions", O::kFound, 0, {}, ""},
      {"GET", "/add-actions", O::kMethodNotAllowed, 0, {}, "POST"},
      {"HEAD", "/get-actions", O::kMethodNotAllowed, 0, {}, "GET"},
      {"GET", "/Get-Actions", O::kNotFound, 0, {}, ""},
      {"GET", "/get-actions/", O::kFound, 2, {}, ""},
      {"GET", "//get-actions", O::kFound, 2, {}, ""},
      {"GET", "/x/../get-actions/.", O::kFound, 2, {}, ""},
      {"GET", "/from/you", O::kFound, 1, {{"name", "you"}}, ""},
      {"GET", "/from/", O::kNotFound, 0, {}, ""},
      {"GET", "/from/you/me", O::kNotFound, 0, {}, ""},
      {"PUT", "/from/me", O::kFound, 5, {{"who", "me"}}, ""},
      {"DELETE", "/from/me/x", O::kFound, 6, {{"name", "me"}}, ""},
      // Literal "b" is tried first and fails at "c"; the parameter branch matches.
      {"GET", "/a/b/c", O::kFound, 3, {{"x", "b"}}, ""},
      {"GET", "/a/b/d", O::kFound, 4, {}, ""},
      {"GET", "/a/z/d", O::kNotFound, 0, {}, ""},
      {"POST", "/from/x", O::kMethodNotAllowed, 0, {}, "GET, PUT, DELETE"},
      {"GET", "", O::kFound, 8, {}, ""},
      {"GET", "/..", O::kFound, 8, {}, ""},
  };
  // A failed lookup must leave params empty even after parameter branches were tried and
  // abandoned.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto got = r.Find(c.method, c.path);
    ASSERT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.allow, c.allow);
    EXPECT_EQ(got.params, c.params);
    if (c.outcome == O::kFound) {
      ASSERT_NE(got.value, nullptr);
      EXPECT_EQ(*got.value, c.value);
      // pattern is the path as registered, e.g. "/from/:name" for GET "/from/you".
      EXPECT_EQ(got.pattern, routes[c.value].second);
    } else {
      EXPECT_EQ(got.value, nullptr);
    }
  }
}

}  // namespace
}  // namespace platform::http
