// The whole service against a real MariaDB and the local Action peer: what a
// client sees on every working route.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <thread>

#include "platform/core/test_servers.h"
#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!th::ServiceStack::Available()) {
      ACTION_SKIP_UNLESS_REQUIRED("mysql", "no test database");
    }
    ASSERT_EQ(stack_.Start("e2e"), "");
  }

  void TearDown() override {
    if (stack_.service) {
      stack_.service->Signal(SIGTERM);
      EXPECT_EQ(stack_.service->Wait(5s), 0);
    }
    if (stack_.peer) stack_.peer->Signal(SIGTERM);
  }

  th::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body) {
    return th::Http(method, "http://127.0.0.1:" + std::to_string(stack_.http_port) + path, body,
                    {"Content-Type: application/json"});
  }

  static std::string Record(const std::string& id, const std::string& ip, const std::string& action) {
    return R"({"id":")" + id +
           R"(","subjectId":"u1","subjectName":"alice","subjectDescription":"d",)"
           R"("subjectType":"user","subjectAction":")" +
           action +
           R"(","objectId":"o1","objectName":"console","objectDescription":"",)"
           R"("ip":")" +
           ip + R"(","requestUrl":"/login","executeDate":"2024-03-05 14:07:09","data":"50% <ok>"})";
  }

  th::ServiceStack stack_;
};

TEST_F(EndToEndTest, AddThenReadBackOnEveryRoute) {
  auto add = Call("POST", "/add-actions", Record("a1", "10.0.0.1", "login"));
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.body, R"({"success":true,"code":200,"msg":"OK","data":{}})");
  EXPECT_EQ(Call("POST", "/add-actions", Record("a2", "10.0.0.2", "read")).status, 200);

  auto dup = Call("POST", "/add-actions", Record("a1", "10.0.0.1", "login"));
  EXPECT_NE(dup.body.find(R"("success":false,"code":201)"), std::string::npos) << dup.body;

  auto upd = Call("POST", "/update-actions", Record("a1", "10.0.0.1", "logout"));
  EXPECT_EQ(upd.body, R"({"success":true,"code":200,"msg":"OK","data":{}})");

  auto all = Call("GET", "/get-actions", "{}");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find(R"("total":2)"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(R"("subjectAction":"logout")"), std::string::npos) << all.body;

  auto filtered = Call("GET", "/get-actions", R"({"ip":"10.0.0.2","executeDate":"2025-01-01"})");
  EXPECT_NE(filtered.body.find(R"("id":"a2")"), std::string::npos) << filtered.body;
  EXPECT_NE(filtered.body.find(R"("total":1)"), std::string::npos) << filtered.body;
  EXPECT_NE(filtered.body.find(R"("data":"")"), std::string::npos) << filtered.body;

  auto none = Call("GET", "/get-actions", R"({"subjectId":"nobody' OR '1'='1"})");
  EXPECT_EQ(none.body, R"({"success":true,"code":200,"msg":"OK","data":{"actions":[],"total":0}})");

  auto by_ip = Call("GET", "/get-actions-by-ip", R"({"ip":"10.0.0.1"})");
  EXPECT_NE(by_ip.body.find(R"("total":1)"), std::string::npos) << by_ip.body;
  // The peer keeps the data text; the envelope escapes "<" and ">".
  EXPECT_NE(by_ip.body.find(R"("data":"50% \u003cok\u003e")"), std::string::npos) << by_ip.body;

  auto cond = Call("POST", "/get-actions-by-conditions", R"({"conditions":"subjectId=u1 and ip=10.0.0.2"})");
  EXPECT_NE(cond.body.find(R"("success":true)"), std::string::npos) << cond.body;
  EXPECT_NE(cond.body.find(R"("total":1)"), std::string::npos) << cond.body;

  // The routes without a store behind them answer the bare envelope.
  for (const auto& [method, path, body] :
       std::vector<std::array<std::string, 3>>{{"GET", "/from/you", ""},
                                               {"GET", "/get-actions-by-subjectName", R"({"subjectName":"alice"})"},
                                               {"GET", "/get-actions-by-subjectType", R"({"subjectType":"user"})"}}) {
    SCOPED_TRACE(path);
    auto stub = Call(method, path, body);
    EXPECT_EQ(stub.status, 200);
    EXPECT_EQ(stub.body, R"({"success":true,"code":200,"msg":"OK","data":null})");
  }

  // The data texts went to standard output unchanged.
  EXPECT_NE(stack_.service->Stdout().find("50% <ok>"), std::string::npos);
}

TEST_F(EndToEndTest, NullColumnsReadAsEmptyAndDateBoundSkipsNulls) {
  ASSERT_TRUE(th::Sql(stack_.mysql_host, stack_.mysql_port, stack_.db,
                      "INSERT INTO `action` (id, subject_id, object_id) VALUES ('n1', 's', 'o');"));
  auto r = Call("GET", "/get-actions", R"({"id":"n1"})");
  EXPECT_NE(r.body.find(R"("subjectName":"","subjectDescription":"")"), std::string::npos) << r.body;
  auto by_date = Call("GET", "/get-actions", R"({"executeDate":"9999"})");
  EXPECT_EQ(by_date.body.find(R"("id":"n1")"), std::string::npos) << by_date.body;
}

// The setting reaches the store: the statement that runs names only the
// filters given, and answers as the fixed one would.
TEST(IndexedFiltersTest, ListsThroughAStatementOfTheFiltersGiven) {
  if (!th::ServiceStack::Available()) GTEST_SKIP() << "no test database";
  th::ServiceStack stack;
  ASSERT_EQ(stack.Start("indexed", "", "  IndexedFilters: true\n"), "");
  ASSERT_TRUE(th::Sql(stack.mysql_host, stack.mysql_port, stack.db,
                      "INSERT INTO `action` (id, subject_id, subject_type, object_id, execute_date) VALUES "
                      "('i1', 'u1', 'user', 'o', '2024-01-01'), ('i2', 'u1', 'user', 'o', '2025-01-01'), "
                      "('i3', 'u2', 'user', 'o', '2024-01-01'), ('i4', 'u1', NULL, 'o', '2024-01-01');"));
  auto r = th::Http("GET", "http://127.0.0.1:" + std::to_string(stack.http_port) + "/get-actions",
                    R"({"subjectId":"u1","subjectType":"user","executeDate":"2024-06-01"})",
                    {"Content-Type: application/json"});
  EXPECT_NE(r.body.find(R"("total":1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("id":"i1")"), std::string::npos) << r.body;
  EXPECT_TRUE(
      stack.service->WaitForOutput("from `action` where `subject_id` = 'u1' and `subject_type` = {user true} and "
                                   "`execute_date` <= {2024-06-01 true} ",
                                   5s))
      << stack.service->Stdout();
  stack.service->Signal(SIGTERM);
  EXPECT_EQ(stack.service->Wait(5s), 0);
  stack.peer->Signal(SIGTERM);
}

}  // namespace
