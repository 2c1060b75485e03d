// The whole service against a real MariaDB and the local Action peer: what a
// client sees on every working route.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "tests/harness.h"

namespace th = testing_harness;
using namespace std::chrono_literals;

namespace {

// Loads the schema into a database of its own and returns its name.
std::string CreateDatabase(const std::string& host, const std::string& port) {
  std::string db = "action_e2e_" + std::to_string(::getpid());
  std::string schema = th::ReadFile(*th::Env("ACTION_TEST_SCHEMA"));
  schema = std::regex_replace(schema, std::regex("CREATE DATABASE IF NOT EXISTS `action`"),
                              "CREATE DATABASE IF NOT EXISTS `" + db + "`");
  schema = std::regex_replace(schema, std::regex("USE `action`"), "USE `" + db + "`");
  std::string cmd = "mariadb --no-defaults --protocol=TCP -h" + host + " -P" + port + " -uroot";
  FILE* p = ::popen(cmd.c_str(), "w");
  std::string sql = "DROP DATABASE IF EXISTS `" + db + "`;\n" + schema;
  std::fwrite(sql.data(), 1, sql.size(), p);
  EXPECT_EQ(::pclose(p), 0);
  return db;
}

void Sql(const std::string& host, const std::string& port, const std::string& db, const std::string& sql) {
  std::string cmd = "mariadb --no-defaults --protocol=TCP -h" + host + " -P" + port + " -uroot " + db;
  FILE* p = ::popen(cmd.c_str(), "w");
  std::fwrite(sql.data(), 1, sql.size(), p);
  ASSERT_EQ(::pclose(p), 0);
}

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    auto host = th::Env("ACTION_TEST_MYSQL_HOST");
    auto port = th::Env("ACTION_TEST_MYSQL_PORT");
    if (!host || !port || !th::Env("ACTION_TEST_SCHEMA")) GTEST_SKIP() << "no test database";
    host_ = *host;
    port_ = *port;
    dir_ = th::MakeTempDir("action-e2e");
    db_ = CreateDatabase(host_, port_);
    peer_port_ = th::FreePort();
    peer_ = std::make_unique<th::Process>(
        std::vector<std::string>{th::BinDir() + "/tools/actionpeer/actionpeer", "--listen",
                                 "127.0.0.1:" + std::to_string(peer_port_), "--mysql-host", host_, "--mysql-port",
                                 port_, "--mysql-user", "root", "--mysql-db", db_},
        dir_);
    ASSERT_TRUE(th::WaitForPort(peer_port_, 10s)) << peer_->Stderr();
    http_port_ = th::FreePort();
    th::WriteFile(dir_ + "/c.yaml",
                  "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(http_port_) +
                      "\nMysql:\n  DataSource: root:@tcp(" + host_ + ":" + port_ + ")/" + db_ + MysqlExtra() +
                      "\nCacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n  TovuTokenExpire: 1\n"
                      "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" +
                      std::to_string(peer_port_) + "\n");
    service_ = std::make_unique<th::Process>(std::vector<std::string>{th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_TRUE(th::WaitForPort(http_port_, 10s)) << service_->Stderr();
  }

  // Further lines of the Mysql section.
  virtual std::string MysqlExtra() const { return ""; }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(5s), 0);
    }
    if (peer_) peer_->Signal(SIGTERM);
  }

  th::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body) {
    return th::Http(method, "http://127.0.0.1:" + std::to_string(http_port_) + path, body,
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

  std::string host_, port_, dir_, db_;
  int peer_port_ = 0, http_port_ = 0;
  std::unique_ptr<th::Process> peer_, service_;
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

  // The data texts went to standard output unchanged.
  EXPECT_NE(service_->Stdout().find("50% <ok>"), std::string::npos);
}

TEST_F(EndToEndTest, NullColumnsReadAsEmptyAndDateBoundSkipsNulls) {
  Sql(host_, port_, db_, "INSERT INTO `action` (id, subject_id, object_id) VALUES ('n1', 's', 'o');");
  auto r = Call("GET", "/get-actions", R"({"id":"n1"})");
  EXPECT_NE(r.body.find(R"("subjectName":"","subjectDescription":"")"), std::string::npos) << r.body;
  auto by_date = Call("GET", "/get-actions", R"({"executeDate":"9999"})");
  EXPECT_EQ(by_date.body.find(R"("id":"n1")"), std::string::npos) << by_date.body;
}

// Rows made by the database: row-1 .. row-COUNT, u(n % 17) as the subject.
std::string SeedRows(int count) {
  return "INSERT INTO `action` (id, subject_id, subject_name, ip, object_id, object_name, request_url, execute_date)"
         " SELECT concat('row-', seq), concat('u', seq % 17), 'alice <admin> & co', concat('10.0.0.', seq % 200),"
         " concat('o', seq), '控制台', '/login?a=1&b=2', '2024-03-05 14:07:09' FROM seq_1_to_" +
         std::to_string(count) + ";";
}

// A list far larger than one block of the answer reaches the client whole:
// framing, order, escaping and the total after the last row.
TEST_F(EndToEndTest, LargeListArrivesWholeAndInOrder) {
  const int kRows = 20000;
  Sql(host_, port_, db_, SeedRows(kRows));
  auto r = Call("GET", "/get-actions", "{}");
  ASSERT_EQ(r.status, 200) << r.error;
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
  for (at = r.body.find(escaped); at != std::string::npos; at = r.body.find(escaped, at + 1)) ++seen;
  EXPECT_EQ(seen, static_cast<size_t>(kRows));
}

class BoundedEndToEndTest : public EndToEndTest {
 protected:
  std::string MysqlExtra() const override { return "\n  MaxRows: 3"; }
};

// With a row bound, a list within it is answered as usual and a longer one
// with the bad-request code naming the bound; the log tells the operator why.
TEST_F(BoundedEndToEndTest, ListsLongerThanTheBoundAreRefused) {
  Sql(host_, port_, db_, SeedRows(50));
  auto within = Call("GET", "/get-actions", R"({"ip":"10.0.0.7"})");
  EXPECT_EQ(within.status, 200);
  EXPECT_NE(within.body.find(R"("total":1}})"), std::string::npos) << within.body;
  // row-1, row-18 and row-35: exactly the bound.
  auto at_bound = Call("GET", "/get-actions", R"({"subjectId":"u1","executeDate":"2025"})");
  EXPECT_NE(at_bound.body.find(R"("total":3}})"), std::string::npos) << at_bound.body;
  for (const char* body : {"{}", R"({"subjectName":"alice <admin> & co"})"}) {
    SCOPED_TRACE(body);
    auto refused = Call("GET", "/get-actions", body);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"success":false,"code":30400,"msg":"查询结果超过3行，请缩小查询条件","data":null})");
  }
  EXPECT_TRUE(service_->WaitForOutput("sql: more than 3 rows in result set", 5s)) << service_->Stdout();
  // The refused lists left the service able to answer the next one.
  auto again = Call("GET", "/get-actions", R"({"id":"row-9"})");
  EXPECT_NE(again.body.find(R"("id":"row-9")"), std::string::npos) << again.body;
}

}  // namespace
