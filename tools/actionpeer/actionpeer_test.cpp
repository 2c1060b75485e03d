/*
 * Tests the condition parser and the DSN parser directly, then drives ActionPeerService over a
 * loopback gRPC server through the real client. PeerHarness builds the server on a port the system
 * picks, then builds a client that points at that port. Tests without a database rely on the store
 * failing to connect. The ActionPeerDb fixture needs a MySQL-compatible server named by
 * environment variables and loads the schema file before each test. It gives each run a random
 * tag, so rows from earlier runs in the same tables neither collide with nor show up in its
 * queries. The last test checks Store's connection bound directly, without gRPC.
 */
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cmd/action/rpc/action/default_action.h"
#include "platform/core/test_ports.h"
#include "platform/discov/resolvers.h"
#include "platform/rpc/client.h"
#include "platform/transport/status.h"
#include "tools/actionpeer/conditions.h"
#include "tools/actionpeer/service.h"
#include "tools/actionpeer/store.h"

namespace actionpeer {
namespace {

using platform::Context;

TEST(ParseConditions, AcceptsTermsJoinedByAnd) {
  // "AND" joins terms in any letter case, blanks around "=" are skipped, and the field subjectName
  // comes out as the column subject_name. Inside quotes, "and" is plain text.
  auto got = ParseConditions("ip='10.0.0.1'  AND subjectName = Bob and data='a and b'");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got.value().size(), 3u);
  EXPECT_EQ(got.value()[0].column, "ip");
  EXPECT_EQ(got.value()[0].value, "10.0.0.1");
  EXPECT_EQ(got.value()[1].column, "subject_name");
  EXPECT_EQ(got.value()[1].value, "Bob");
  EXPECT_EQ(got.value()[2].column, "data");
  EXPECT_EQ(got.value()[2].value, "a and b");

  // Input that holds only blanks yields zero conditions, not an error. A quoted '' yields a term
  // whose value is empty.
  auto empty = ParseConditions("  ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  auto quoted_empty = ParseConditions("objectName=''");
  ASSERT_TRUE(quoted_empty.ok());
  EXPECT_EQ(quoted_empty.value()[0].value, "");
}

TEST(ParseConditions, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"ip", "expected \"=\" after ip"},
      {"subject_name=1", "unknown field \"subject\" at offset 0"},
      {"password=1", "unknown field \"password\" at offset 0"},
      {"ip='1.2.3.4", "unterminated quoted value at offset 3"},
      {"ip=1 or 1=1", "expected \"and\" at offset 5"},
      {"ip=1 and", "unknown field \"\" at offset 8"},
      {"ip=", "missing value at offset 3"},
      {"ip=a'b'", "unexpected quote at offset 4"},
      {"ip=1; DROP TABLE action", "expected \"and\" at offset 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseConditions(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.reason);
  }
}

TEST(ParseDsn, ReadsAccountAddressAndDatabase) {
  // The expected split keeps everything between the first ':' and the '@' as the password, colon
  // included. A port that is not a number must be refused.
  auto d = ParseDsn("app:s3cr:et@tcp(db.local:3307)/action?charset=utf8mb4&parseTime=true");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().user, "app");
  EXPECT_EQ(d.value().password, "s3cr:et");
  EXPECT_EQ(d.value().host, "db.local");
  EXPECT_EQ(d.value().port, 3307);
  EXPECT_EQ(d.value().database, "action");
  EXPECT_FALSE(ParseDsn("no-at-sign").ok());
  EXPECT_FALSE(ParseDsn("u:p@tcp(h:port)/db").ok());
}

// The peer served on a loopback port and reached through the real client.
class PeerHarness {
 public:
  // Port 0 lets gRPC pick a free port and write it into port_ during BuildAndStart, so the client
  // endpoint can only be built after that call. The resolvers are installed before Client::New. If
  // the client fails, action_ stays null, and every test asserts on that before making calls.
  explicit PeerHarness(DbConfig db) : service_(std::move(db)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    platform::RpcClientConf conf;
    conf.Endpoints = {"127.0.0.1:" + std::to_string(port_)};
    conf.Middlewares.Breaker = false;
    platform::discov::InstallResolvers();
    auto cli = platform::rpc::Client::New(conf);
    EXPECT_TRUE(cli.ok()) << platform::ErrorText(cli.error());
    if (cli.ok()) {
      action_ = actionclient::NewAction(cli.value());
    }
  }
  // Shutdown waits up to one second for calls in flight before cancelling them.
  ~PeerHarness() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  actionclient::Action* action() { return action_.get(); }

 private:
  // service_ is declared before server_, so it is destroyed after it, and the server never
  // outlives the service it dispatches to.
  ActionPeerService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<actionclient::Action> action_;
};

TEST(ActionPeer, DatabaseDownAnswersUnavailable) {
  DbConfig db;
  // Nothing listens on this port, so the store cannot connect. The test expects that failure as
  // gRPC UNAVAILABLE, with error text that does not contain the configured password.
  db.port = platform::testing::UnusedLoopbackPort();
  db.password = "never-shown";
  PeerHarness peer(db);
  ASSERT_NE(peer.action(), nullptr);
  auto res = peer.action()->AddActionLog(Context::Background(), ::action::AddActionLogRequest());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(platform::rpc::CodeOf(res.error()), platform::rpc::kUnavailable);
  EXPECT_EQ(platform::ErrorText(res.error()).find("never-shown"), std::string::npos);
  // Refused conditions never reach the database.
  ::action::GetActionsByConditionsRequest bad;
  // ParseConditions refuses this text before the store is used. The call therefore succeeds at the
  // gRPC level even with the database down, and the refusal travels as code 400 in the response
  // body.
  bad.set_conditions("ip=1 or 1=1");
  auto refused = peer.action()->GetActionsByConditions(Context::Background(), bad);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value()->code(), 400);
  EXPECT_EQ(refused.value()->msg(), "invalid conditions: expected \"and\" at offset 5");
}

class ActionPeerDb : public ::testing::Test {
 protected:
  // ACTION_TEST_MYSQL_HOST is optional and defaults to loopback. Port and schema path must both be
  // set, or the whole fixture is skipped. The schema is loaded as root with an empty password.
  void SetUp() override {
    const char* host = std::getenv("ACTION_TEST_MYSQL_HOST");
    const char* port = std::getenv("ACTION_TEST_MYSQL_PORT");
    const char* schema = std::getenv("ACTION_TEST_SCHEMA");
    if (port == nullptr || schema == nullptr) {
      GTEST_SKIP() << "ACTION_TEST_MYSQL_PORT or ACTION_TEST_SCHEMA not set";
    }
    db_.host = host ? host : "127.0.0.1";
    db_.port = std::atoi(port);
    std::ifstream in(schema);
    std::stringstream sql;
    sql << in.rdbuf();
    // CLIENT_MULTI_STATEMENTS lets the whole schema file run as a single query.
    MYSQL* c = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(c, db_.host.c_str(), "root", "", nullptr, static_cast<unsigned>(db_.port), nullptr,
                                 CLIENT_MULTI_STATEMENTS),
              nullptr)
        << mysql_error(c);
    ASSERT_EQ(mysql_query(c, sql.str().c_str()), 0) << mysql_error(c);
    // Each statement in the file produces its own result. Every result has to be stored and freed,
    // and stepped past with mysql_next_result, before the connection can take another command. The
    // loop ends when no result is left.
    do {
      if (MYSQL_RES* r = mysql_store_result(c)) {
        mysql_free_result(r);
      }
    } while (mysql_next_result(c) == 0);
    mysql_close(c);
    // Rows of this run are told apart by their ip and ids.
    std::mt19937_64 rng{std::random_device{}()};
    tag_ = std::to_string(rng() % 1000000000);
    ip_ = "10." + std::to_string(rng() % 250) + "." + std::to_string(rng() % 250) + "." + std::to_string(rng() % 250) +
          "-" + tag_;
  }

  ::action::AddActionLogRequest Record(const std::string& id, const std::string& name) const {
    ::action::AddActionLogRequest r;
    // Each id carries the tag, so reruns against the same tables never hit an earlier run's ids.
    r.set_id(id + "-" + tag_);
    r.set_subjectid("s-" + name);
    r.set_subjectname(name);
    r.set_subjecttype("user");
    r.set_ip(ip_);
    r.set_subjectaction("login");
    r.set_objectid("o1");
    r.set_requesturl("/login?x=1");
    r.set_executedate("2024-05-01 10:00:00");
    // The non-ASCII tail checks that text comes back unchanged through both storage and JSON.
    r.set_data("{\"k\":\"v\"} 名");
    return r;
  }

  DbConfig db_;
  std::string tag_;
  std::string ip_;
};

TEST_F(ActionPeerDb, AddUpdateAndReadBack) {
  PeerHarness peer(db_);
  ASSERT_NE(peer.action(), nullptr);
  auto ctx = Context::Background();
  auto bob = Record("b", "Bob");
  auto amy = Record("a", "Amy");
  // Both inserts must report success. Their ids "b-<tag>" and "a-<tag>" are new for this run.
  for (const auto* r : {&bob, &amy}) {
    auto res = peer.action()->AddActionLog(ctx, *r);
    ASSERT_TRUE(res.ok()) << platform::ErrorText(res.error());
    EXPECT_TRUE(res.value()->success()) << res.value()->msg();
  }
  // A second insert with the same id is not a gRPC error. The peer answers success=false with a
  // message that names the id.
  auto dup = peer.action()->AddActionLog(ctx, bob);
  ASSERT_TRUE(dup.ok());
  EXPECT_FALSE(dup.value()->success());
  EXPECT_EQ(dup.value()->msg(), "action " + bob.id() + " already exists");

  ::action::UpdateActionLogRequest upd;
  // Same field numbers: the add record reads back as an update record.
  ASSERT_TRUE(upd.ParseFromString(amy.SerializeAsString()));
  ASSERT_EQ(upd.id(), amy.id());
  // Only objectname changes; every other field still carries Amy's original values.
  upd.set_objectname("report");
  auto updated = peer.action()->UpdateActionLog(ctx, upd);
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated.value()->success());
  // An id that no row has matches zero rows. The peer reports that as success=false with a
  // message, not as an error.
  upd.set_id("missing-" + tag_);
  auto missing = peer.action()->UpdateActionLog(ctx, upd);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value()->success());
  EXPECT_EQ(missing.value()->msg(), "no action with id missing-" + tag_);

  ::action::GetActionLogByIpRequest by_ip;
  by_ip.set_ip(ip_);
  auto listed = peer.action()->GetActionLogByIp(ctx, by_ip);
  ASSERT_TRUE(listed.ok()) << platform::ErrorText(listed.error());
  // Exactly the two rows of this run share ip_.
  ASSERT_EQ(listed.value()->total(), 2);
  ASSERT_EQ(listed.value()->data_size(), 2);
  const auto& first = listed.value()->data(0);  // ordered by id: "a-..." first
  EXPECT_EQ(first.id(), amy.id());
  EXPECT_EQ(first.objectname(), "report");
  EXPECT_EQ(first.data(), amy.data());
  // A field never set on the add request reads back as an empty string.
  EXPECT_EQ(first.subjectdescription(), "");
  const auto& second = listed.value()->data(1);
  EXPECT_EQ(second.id(), bob.id());
  EXPECT_EQ(second.requesturl(), bob.requesturl());
  EXPECT_EQ(second.executedate(), bob.executedate());
}

TEST_F(ActionPeerDb, ConditionsSelectRowsAsJson) {
  PeerHarness peer(db_);
  ASSERT_NE(peer.action(), nullptr);
  auto ctx = Context::Background();
  for (const auto& r : {Record("c", "Cat"), Record("d", "Dog")}) {
    ASSERT_TRUE(peer.action()->AddActionLog(ctx, r).ok());
  }
  ::action::GetActionsByConditionsRequest req;
  // subjectDescription='' matches the empty stored value, and subjectName=Dog narrows the two
  // inserted rows to one.
  req.set_conditions("ip='" + ip_ + "' and subjectName=Dog and subjectDescription=''");
  auto res = peer.action()->GetActionsByConditions(ctx, req);
  ASSERT_TRUE(res.ok()) << platform::ErrorText(res.error());
  EXPECT_EQ(res.value()->code(), 200);
  const auto& info = res.value()->data();
  ASSERT_EQ(info.total(), 1);
  ASSERT_EQ(info.rows_size(), 1);
  // columns always lists all 13 field names in Columns() order, whatever the conditions are.
  ASSERT_EQ(info.columns_size(), 13);
  EXPECT_EQ(info.columns(0), "id");
  EXPECT_EQ(info.columns(12), "data");
  rapidjson::Document row;
  // Each row is a JSON object keyed by the lower-camel field names, not by the column names.
  ASSERT_FALSE(row.Parse(info.rows(0).c_str()).HasParseError()) << info.rows(0);
  EXPECT_EQ(std::string(row["id"].GetString()), "d-" + tag_);
  EXPECT_EQ(std::string(row["subjectName"].GetString()), "Dog");
  EXPECT_EQ(std::string(row["data"].GetString()), "{\"k\":\"v\"} 名");
  EXPECT_EQ(std::string(row["objectDescription"].GetString()), "");

  // A query that matches nothing still reports total 0 and no rows.
  req.set_conditions("ip='" + ip_ + "' and subjectName='Nobody'");
  auto none = peer.action()->GetActionsByConditions(ctx, req);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value()->data().total(), 0);
  EXPECT_EQ(none.value()->data().rows_size(), 0);

  // Refused text yields code 400 and a data block with no rows.
  req.set_conditions("ip='" + ip_ + "' or 1=1");
  auto refused = peer.action()->GetActionsByConditions(ctx, req);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value()->code(), 400);
  EXPECT_EQ(refused.value()->data().rows_size(), 0);
}

// Statements that wait (here behind a table lock) hold their connections;
// the store opens no more than its bound, and the statements over it run
// once connections come back.
TEST_F(ActionPeerDb, OpenConnectionsAreBounded) {
  // A separate database with a copy of the action table's layout limits the lock and the
  // processlist count to this test. The admin connection has no default database, so it is not
  // counted.
  const std::string db = "actionpeer_bound_" + tag_;
  MYSQL* admin = mysql_init(nullptr);
  ASSERT_NE(
      mysql_real_connect(admin, db_.host.c_str(), "root", "", nullptr, static_cast<unsigned>(db_.port), nullptr, 0),
      nullptr)
      << mysql_error(admin);
  auto run = [&](const std::string& sql) { ASSERT_EQ(mysql_query(admin, sql.c_str()), 0) << mysql_error(admin); };
  run("CREATE DATABASE `" + db + "`");
  run("CREATE TABLE `" + db + "`.`action` LIKE `action`.`action`");
  // The admin session's write lock blocks every insert from Store's connections until UNLOCK
  // TABLES.
  run("LOCK TABLES `" + db + "`.`action` WRITE");

  DbConfig conf = db_;
  conf.database = db;
  Store store(conf);
  // There are eight more callers than the bound, so if the bound holds, eight of them must wait
  // instead of opening a connection.
  constexpr int kCallers = Store::kMaxOpen + 8;
  std::vector<std::thread> callers;
  std::atomic<int> inserted{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Only id, subjectId and objectId are set; the other fields stay empty strings.
      actionpeer::Record rec(Columns().size());
      rec[0] = "bound-" + std::to_string(i);
      rec[1] = "s";
      rec[7] = "o";
      if (store.Insert(rec).ok()) {
        ++inserted;
      }
    });
  }
  // This gives every thread one second to reach the store and block; the count that follows
  // assumes they have.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Store's connections use the new database, so counting processlist rows whose DB is that
  // database counts only them.
  run("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "'");
  MYSQL_RES* res = mysql_store_result(admin);
  ASSERT_NE(res, nullptr);
  const int open = std::atoi(mysql_fetch_row(res)[0]);
  mysql_free_result(res);
  run("UNLOCK TABLES");
  for (auto& t : callers) {
    t.join();
  }
  run("DROP DATABASE `" + db + "`");
  mysql_close(admin);
  // The open count must equal the bound exactly. After the unlock, every caller, the eight that
  // waited included, must have inserted its row.
  EXPECT_EQ(open, Store::kMaxOpen);
  EXPECT_EQ(inserted.load(), kCallers);
}

}  // namespace
}  // namespace actionpeer
