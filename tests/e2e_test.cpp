// The whole service against a real MariaDB and the local Action peer: what a
// client sees on every working route.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>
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
                      "\nMysql:\n  DataSource: root:@tcp(" + host_ + ":" + port_ + ")/" + db_ + "\n" + mysql_extra_ +
                      "CacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n  TovuTokenExpire: 1\n"
                      "ActionRpc:\n  Endpoints:\n    - 127.0.0.1:" +
                      std::to_string(peer_port_) + "\n");
    service_ = std::make_unique<th::Process>(std::vector<std::string>{th::ServiceBinary(), "-f", "c.yaml"}, dir_);
    ASSERT_TRUE(th::WaitForPort(http_port_, 10s)) << service_->Stderr();
  }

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

  std::string mysql_extra_;  // further lines of the Mysql section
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

class IndexedFiltersTest : public EndToEndTest {
 protected:
  IndexedFiltersTest() { mysql_extra_ = "  IndexedFilters: true\n"; }
};

// The setting reaches the store: the statement that runs names only the
// filters given, and answers as the fixed one would.
TEST_F(IndexedFiltersTest, ListsThroughAStatementOfTheFiltersGiven) {
  Sql(host_, port_, db_,
      "INSERT INTO `action` (id, subject_id, subject_type, object_id, execute_date) VALUES "
      "('i1', 'u1', 'user', 'o', '2024-01-01'), ('i2', 'u1', 'user', 'o', '2025-01-01'), "
      "('i3', 'u2', 'user', 'o', '2024-01-01'), ('i4', 'u1', NULL, 'o', '2024-01-01');");
  auto r = Call("GET", "/get-actions", R"({"subjectId":"u1","subjectType":"user","executeDate":"2024-06-01"})");
  EXPECT_NE(r.body.find(R"("total":1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("id":"i1")"), std::string::npos) << r.body;
  EXPECT_TRUE(
      service_->WaitForOutput("from `action` where `subject_id` = 'u1' and `subject_type` = {user true} and "
                              "`execute_date` <= {2024-06-01 true} ",
                              5s))
      << service_->Stdout();
}

}  // namespace
