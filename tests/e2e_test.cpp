// The whole service against a real MariaDB and the local Action peer: what a
// client sees on every working route.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <set>
#include <thread>

#include "platform/core/test_servers.h"
#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

// Each test gets its own database, peer and service from ServiceStack, started in SetUp and
// stopped in TearDown. Subclasses change only the lines added to the Mysql section, through
// MysqlExtra.
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!th::ServiceStack::Available()) {
      ACTION_SKIP_UNLESS_REQUIRED("mysql", "no test database");
    }
    // Start answers an empty string on success and the reason otherwise, so a failed start prints
    // what went wrong.
    ASSERT_EQ(stack_.Start("e2e", {}, MysqlExtra()), "");
  }

  // Further keys of the service's Mysql section.
  virtual std::string MysqlExtra() const { return ""; }

  void TearDown() override {
    if (stack_.service) {
      // The service must exit with 0 within five seconds of SIGTERM. The peer is only signalled;
      // the Process destructors kill and reap whatever still runs.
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
    // Only id, ip and subjectAction vary. The data text carries %, < and >, which the routes below
    // expect escaped in the envelope or kept as is.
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

  // A second add with an existing id must fail with code 201 and leave the first row as it was.
  auto dup = Call("POST", "/add-actions", Record("a1", "10.0.0.1", "login"));
  EXPECT_NE(dup.body.find(R"("success":false,"code":201)"), std::string::npos) << dup.body;

  auto upd = Call("POST", "/update-actions", Record("a1", "10.0.0.1", "logout"));
  EXPECT_EQ(upd.body, R"({"success":true,"code":200,"msg":"OK","data":{}})");

  auto all = Call("GET", "/get-actions", "{}");
  EXPECT_EQ(all.status, 200);
  // Total is 2, a1 and a2, because the duplicate added no row and the update replaced a1's action.
  EXPECT_NE(all.body.find(R"("total":2)"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(R"("subjectAction":"logout")"), std::string::npos) << all.body;

  // executeDate acts as an upper bound: both rows are dated 2024-03-05, before 2025-01-01, so only
  // the ip narrows the list to a2. This route answers data as an empty string.
  auto filtered = Call("GET", "/get-actions", R"({"ip":"10.0.0.2","executeDate":"2025-01-01"})");
  EXPECT_NE(filtered.body.find(R"("id":"a2")"), std::string::npos) << filtered.body;
  EXPECT_NE(filtered.body.find(R"("total":1)"), std::string::npos) << filtered.body;
  EXPECT_NE(filtered.body.find(R"("data":"")"), std::string::npos) << filtered.body;

  // The quotes in the value must be matched as plain text, so no subject matches and the list is
  // empty.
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
  // Columns not named in the INSERT stay NULL and must come back as empty strings.
  ASSERT_TRUE(th::Sql(stack_.mysql_host, stack_.mysql_port, stack_.db,
                      "INSERT INTO `action` (id, subject_id, object_id) VALUES ('n1', 's', 'o');"));
  auto r = Call("GET", "/get-actions", R"({"id":"n1"})");
  EXPECT_NE(r.body.find(R"("subjectName":"","subjectDescription":"")"), std::string::npos) << r.body;
  // "9999" is an upper bound every dated row meets, so n1 missing shows a NULL date fails the
  // bound.
  auto by_date = Call("GET", "/get-actions", R"({"executeDate":"9999"})");
  EXPECT_EQ(by_date.body.find(R"("id":"n1")"), std::string::npos) << by_date.body;
}

// Rows made by the database: row-1 .. row-COUNT, u(n % 17) as the subject.
std::string SeedRows(int count) {
  // seq_1_to_N is MariaDB's sequence table, yielding seq 1..N. The subject name holds <, > and &,
  // the URL holds &, and the object name is non-ASCII, to exercise escaping.
  return "INSERT INTO `action` (id, subject_id, subject_name, ip, object_id, object_name, request_url, execute_date)"
         " SELECT concat('row-', seq), concat('u', seq % 17), 'alice <admin> & co', concat('10.0.0.', seq % 200),"
         " concat('o', seq), '控制台', '/login?a=1&b=2', '2024-03-05 14:07:09' FROM seq_1_to_" +
         std::to_string(count) + ";";
}

// A list far larger than one block of the answer reaches the client whole:
// framing, order, escaping and the total after the last row.
TEST_F(EndToEndTest, LargeListArrivesWholeAndInOrder) {
  const int kRows = 20000;
  ASSERT_TRUE(th::Sql(stack_.mysql_host, stack_.mysql_port, stack_.db, SeedRows(kRows)));
  auto r = Call("GET", "/get-actions", "{}");
  ASSERT_EQ(r.status, 200) << r.error;
  // The declared length must equal the received body, so the answer was neither cut short nor
  // padded.
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  const std::string head = R"({"success":true,"code":200,"msg":"OK","data":{"actions":[)";
  ASSERT_EQ(r.body.substr(0, head.size()), head);
  const std::string tail = "],\"total\":" + std::to_string(kRows) + "}}";
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  std::set<std::string> ids;
  size_t at = 0;
  int rows = 0;
  const std::string key = R"({"id":")";
  // Each row object opens with {"id":" and its id runs to the next quote. Counting openings counts
  // rows, and the set shows duplicated or lost ids.
  while ((at = r.body.find(key, at)) != std::string::npos) {
    at += key.size();
    ids.insert(r.body.substr(at, r.body.find('"', at) - at));
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRows));
  EXPECT_TRUE(ids.count("row-1") && ids.count("row-" + std::to_string(kRows)));
  // Every row carries the same escaped texts, none cut at a block's edge.
  const std::string escaped = R"("subjectName":"alice \u003cadmin\u003e \u0026 co")";
  size_t seen = 0;
  // Restarting the search at at + 1 counts each occurrence once.
  for (at = r.body.find(escaped); at != std::string::npos; at = r.body.find(escaped, at + 1)) ++seen;
  EXPECT_EQ(seen, static_cast<size_t>(kRows));
}

class BoundedEndToEndTest : public EndToEndTest {
 protected:
  // The two leading blanks place MaxRows inside the Mysql section that Start writes.
  std::string MysqlExtra() const override { return "  MaxRows: 3\n"; }
};

// With a row bound, a list within it is answered as usual and a longer one
// with the bad-request code naming the bound; the log tells the operator why.
TEST_F(BoundedEndToEndTest, ListsLongerThanTheBoundAreRefused) {
  ASSERT_TRUE(th::Sql(stack_.mysql_host, stack_.mysql_port, stack_.db, SeedRows(50)));
  // ip is 10.0.0. followed by seq % 200, so among 50 rows only row-7 matches: total 1, within the
  // bound.
  auto within = Call("GET", "/get-actions", R"({"ip":"10.0.0.7"})");
  EXPECT_EQ(within.status, 200);
  EXPECT_NE(within.body.find(R"("total":1}})"), std::string::npos) << within.body;
  // row-1, row-18 and row-35: exactly the bound.
  auto at_bound = Call("GET", "/get-actions", R"({"subjectId":"u1","executeDate":"2025"})");
  // subjectId u1 means seq % 17 == 1, and the 2025 date bound admits every seeded row.
  EXPECT_NE(at_bound.body.find(R"("total":3}})"), std::string::npos) << at_bound.body;
  // Both bodies match all 50 rows, over the bound of 3. The refusal still has HTTP status 200 and
  // carries success false and code 30400 in the envelope.
  for (const char* body : {"{}", R"({"subjectName":"alice <admin> & co"})"}) {
    SCOPED_TRACE(body);
    auto refused = Call("GET", "/get-actions", body);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"success":false,"code":30400,"msg":"查询结果超过3行，请缩小查询条件","data":null})");
  }
  // The service writes why it refused, naming the bound.
  EXPECT_TRUE(stack_.service->WaitForOutput("sql: more than 3 rows in result set", 5s)) << stack_.service->Stdout();
  // The refused lists left the service able to answer the next one.
  auto again = Call("GET", "/get-actions", R"({"id":"row-9"})");
  EXPECT_NE(again.body.find(R"("id":"row-9")"), std::string::npos) << again.body;
}

// The setting reaches the store: the statement that runs names only the
// filters given, and answers as the fixed one would.
TEST(IndexedFiltersTest, ListsThroughAStatementOfTheFiltersGiven) {
  if (!th::ServiceStack::Available()) {
    ACTION_SKIP_UNLESS_REQUIRED("mysql", "no test database");
  }
  th::ServiceStack stack;
  // No fixture here, so the stack is started and stopped by hand, with IndexedFilters set in the
  // Mysql section.
  ASSERT_EQ(stack.Start("indexed", "", "  IndexedFilters: true\n"), "");
  // Only i1 passes all three filters: i2 is dated after 2024-06-01, i3 belongs to u2 and i4 has a
  // NULL subject_type.
  ASSERT_TRUE(th::Sql(stack.mysql_host, stack.mysql_port, stack.db,
                      "INSERT INTO `action` (id, subject_id, subject_type, object_id, execute_date) VALUES "
                      "('i1', 'u1', 'user', 'o', '2024-01-01'), ('i2', 'u1', 'user', 'o', '2025-01-01'), "
                      "('i3', 'u2', 'user', 'o', '2024-01-01'), ('i4', 'u1', NULL, 'o', '2024-01-01');"));
  auto r = th::Http("GET", "http://127.0.0.1:" + std::to_string(stack.http_port) + "/get-actions",
                    R"({"subjectId":"u1","subjectType":"user","executeDate":"2024-06-01"})",
                    {"Content-Type: application/json"});
  EXPECT_NE(r.body.find(R"("total":1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("id":"i1")"), std::string::npos) << r.body;
  // The logged statement must name exactly the three filters given, with values in the form the
  // service prints them.
  EXPECT_TRUE(
      stack.service->WaitForOutput("from `action` where `subject_id` = 'u1' and `subject_type` = {user true} and "
                                   "`execute_date` <= {2024-06-01 true} ",
                                   5s))
      << stack.service->Stdout();
  stack.service->Signal(SIGTERM);
  // As in the fixture's TearDown: the service must exit with 0, and the peer is only signalled.
  EXPECT_EQ(stack.service->Wait(5s), 0);
  stack.peer->Signal(SIGTERM);
}

}  // namespace
