/*
 * Exercises SqlConn against a live MySQL server, plus two cases that need no server at all. The
 * suite creates one database with tables t and k once and drops it at the end. Each test gets a
 * fresh SqlConn on that database with t emptied, and builds extra SqlConns with their own
 * data-source strings or options where it needs a pool or breaker of its own. Rows are read
 * through Record<Row>, which matches result columns by name onto Row fields. Several tests read
 * the captured log or the rendered metrics to check what a connection records. With no server
 * configured, every SqlConnTest case is skipped.
 */
#include "platform/sql/sqlconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/test_ports.h"
#include "platform/fiber/testing.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/testing.h"

namespace platform::sql {
namespace {

// Stands for a nullable text column: Valid false means SQL NULL, and the tests then expect String
// to be empty. The defaulted equality lets whole rows be compared.
struct Nullable {
  std::string String;
  bool Valid = false;
  bool operator==(const Nullable&) const = default;
};

struct Row {
  std::string id;
  Nullable note;
  bool operator==(const Row&) const = default;
};

const Record<Row>& RowType() {
  // Built on the first call and shared by every test. The names are the result column names each
  // field is matched against, not column positions.
  static const Record<Row> type = Record<Row>().Field<&Row::id>("id").Field<&Row::note>("note");
  return type;
}

// A context that ends after `ms`, with its cancel function kept alive.
struct Deadline {
  explicit Deadline(int ms) {
    auto [c, cancel] = Context::Background()->WithDeadline(Clock::now() + std::chrono::milliseconds(ms));
    ctx = c;
    stop = cancel;
  }
  ContextPtr ctx;
  std::function<void(Error)> stop;
};

// An always-refusing draw: the breaker refuses as soon as its ratio is above 0.
SqlConnOptions EagerBreaker() {
  SqlConnOptions o;
  // Without a fixed draw, the breaker's refusals would depend on chance, and the counts the tests
  // assert would vary from run to run.
  o.breaker.random = [] { return 0.0; };
  return o;
}

class SqlConnTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. With no server it returns early and leaves db_ empty, so
  // TearDownTestSuite drops nothing and each SetUp skips.
  static void SetUpTestSuite() {
    if (!testing::HaveServer()) {
      return;
    }
    testing::CaptureLog();
    auto db = testing::CreateTestDatabase("sqlconn");
    ASSERT_TRUE(db.ok()) << ErrorText(db.error());
    db_ = db.value();
    // A connection used only to create the schema. Column n is used only to order rows, and the
    // primary key of k supplies the duplicate-key failures.
    SqlConn setup(testing::ServerDsn(db_));
    auto made = setup.Exec(Context::Background(),
                           "CREATE TABLE t (id varchar(64) NULL, note mediumtext NULL, n int NULL) "
                           "DEFAULT CHARSET=utf8mb4",
                           {});
    ASSERT_TRUE(made.ok()) << ErrorText(made.error());
    made = setup.Exec(Context::Background(), "CREATE TABLE k (id varchar(64) PRIMARY KEY)", {});
    ASSERT_TRUE(made.ok()) << ErrorText(made.error());
  }
  static void TearDownTestSuite() {
    if (!db_.empty()) {
      testing::DropDatabase(db_).IgnoreError();
    }
  }
  // Emptying t before each test means a test that fails midway still leaves the next one an empty
  // table. Table k is never cleared, so each test that writes to k uses keys of its own.
  void SetUp() override {
    if (!testing::HaveServer()) {
      GTEST_SKIP() << "ACTION_TEST_MYSQL_PORT is not set";
    }
    conn_ = std::make_unique<SqlConn>(testing::ServerDsn(db_));
    auto cleared = conn_->Exec(ctx_, "delete from t", {});
    ASSERT_TRUE(cleared.ok()) << ErrorText(cleared.error());
  }

  static std::string db_;
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<SqlConn> conn_;
};

std::string SqlConnTest::db_;

TEST_F(SqlConnTest, TextsRoundTripExactly) {
  // The literal holds quotes, a backslash, an embedded NUL, line breaks and a control byte. Using
  // sizeof minus one keeps the NUL, where a C-string constructor would stop at it.
  static const char kHostile[] = "q' \" \\ \0 \n \r \x1a ; -- end";
  const std::string hostile(kHostile, sizeof kHostile - 1);
  // This is longer than a plain text column can hold, which is why note is mediumtext.
  const std::string long_text(70000, 'x');
  const std::vector<Row> rows = {
      {"hostile", {hostile, true}}, {"long", {long_text, true}}, {"empty", {"", true}}, {"null", {"", false}}};
  for (const auto& r : rows) {
    // The Nullable is passed as an Arg as it is, so a Valid of false has to bind as NULL for the
    // null row to read back as invalid.
    auto res = conn_->Exec(ctx_, "insert into t (id, note) values (?, ?)", std::vector<Arg>{r.id, r.note});
    ASSERT_TRUE(res.ok()) << ErrorText(res.error());
    EXPECT_EQ(res.value().rows_affected, 1);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    Row got;
    ASSERT_TRUE(
        conn_->QueryRow(ctx_, got, RowType(), "select id, note from t where id = ?", std::vector<Arg>{r.id}).ok());
    EXPECT_EQ(got, r);
  }
  // A bound text is compared, never interpreted.
  std::vector<Row> all;
  // A classic injection text. Bound as a value, it matches no note, so the result is empty instead
  // of every row.
  ASSERT_TRUE(
      conn_->QueryRows(ctx_, all, RowType(), "select id, note from t where note = ?", std::vector<Arg>{"' or '1'='1"})
          .ok());
  EXPECT_TRUE(all.empty());
  ASSERT_TRUE(
      conn_->QueryRows(ctx_, all, RowType(), "select id, note from t where note = ?", std::vector<Arg>{hostile}).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "hostile");
}

TEST_F(SqlConnTest, EveryColumnReadsAsText) {
  Row got;
  // The bound 41 comes back as the number 42, and the datetime comes back as its text, both read
  // into string fields.
  ASSERT_TRUE(conn_
                  ->QueryRow(ctx_, got, RowType(),
                             "select ? + 1 as id, cast('2024-05-06 07:08:09' as datetime) as note",
                             std::vector<Arg>{41})
                  .ok());
  EXPECT_EQ(got, (Row{"42", {"2024-05-06 07:08:09", true}}));

  // Texts are read where they arrive, everything else converted: both must
  // give the text the column holds, whatever comes before it in the row.
  const std::string long_text(300, 'x');
  // Each expression gives a different column type: the extreme 64-bit integers, an unsigned value,
  // a double, a fractional datetime, a negative time, a date, a year, a decimal, binary data with
  // a NUL, and short, long and multibyte texts.
  const struct {
    std::string expr;
    std::string text;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"cast(-9223372036854775808 as signed)", "-9223372036854775808"},
      {"cast(7 as unsigned)", "7"},
      {"1.5e0", "1.5"},
      {"cast('2024-05-06 07:08:09.123456' as datetime(6))", "2024-05-06 07:08:09.123456"},
      {"cast('-838:59:59' as time)", "-838:59:59"},
      {"date('2024-01-02')", "2024-01-02"},
      {"year('2024-01-01')", "2024"},
      {"cast(12.50 as decimal(6,2))", "12.50"},
      {"x'00ff41'", std::string("\0\xff"
                                "A",
                                3)},
      {"repeat('x', 300)", long_text},
      {"repeat('y', 70000)", std::string(70000, 'y')},
      {"_utf8mb4'\xc3\xa9t\xc3\xa9'", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // The second prefix puts a NULL, a number and a text ahead of the tested column, so reading
    // past any of them wrongly would shift the value read.
    for (const std::string& before : {"", "null as a, 5 as b, 'abc' as c, "}) {
      Row row;
      const std::string sql = "select " + before + c.expr + " as id, null as note";
      ASSERT_TRUE(conn_->QueryRow(ctx_, row, RowType(), sql, {}).ok()) << sql;
      // Note is selected as NULL, so every case also checks that a NULL lands as an invalid
      // Nullable.
      EXPECT_EQ(row, (Row{c.text, {"", false}})) << sql;
    }
  }
}

TEST_F(SqlConnTest, ResultColumnsAreMatchedByName) {
  Row got;
  // Extra columns are dropped, order does not matter.
  ASSERT_TRUE(conn_->QueryRow(ctx_, got, RowType(), "select 'a' as extra, 'n' as note, 'i' as id", {}).ok());
  EXPECT_EQ(got, (Row{"i", {"n", true}}));

  // Every destination field must be present. A missing note column fails the whole scan with
  // ErrNotMatchDestination instead of leaving note untouched.
  Error few = conn_->QueryRow(ctx_, got, RowType(), "select 'only' as id", {});
  EXPECT_EQ(few, ErrNotMatchDestination());
  EXPECT_EQ(ErrorText(few), "not matching destination to scan");

  // NULL cannot go into the plain string id. The error gives the column's index in the result,
  // which is 1 because note comes first, and its Cause is the bare conversion message.
  Error null_id = conn_->QueryRow(ctx_, got, RowType(), "select 'n' as note, NULL as id", {});
  ASSERT_FALSE(null_id.ok());
  EXPECT_EQ(ErrorText(null_id),
            "sql: Scan error on column index 1, name \"id\": converting NULL to string is unsupported");
  EXPECT_EQ(ErrorText(null_id.Cause()), "converting NULL to string is unsupported");
  EXPECT_EQ(got, (Row{"i", {"n", true}})) << "a failed scan leaves the destination alone";
}

TEST_F(SqlConnTest, NotFoundAndEmptyResults) {
  Row got;
  // QueryRow reports an empty result as the ErrNotFound sentinel, while QueryRows below treats an
  // empty result as success with nothing delivered.
  Error err = conn_->QueryRow(ctx_, got, RowType(), "select id, note from t where id = ?", std::vector<Arg>{"none"});
  EXPECT_EQ(err, ErrNotFound());
  EXPECT_EQ(ErrorText(err), "sql: no rows in result set");
  std::vector<Row> rows;
  EXPECT_TRUE(conn_->QueryRows(ctx_, rows, RowType(), "select id, note from t", {}).ok());
  EXPECT_TRUE(rows.empty());
}

TEST_F(SqlConnTest, RowsQueryStopsAtTheFirstBadRowButReportsEarlierOnes) {
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(conn_->Exec(ctx_, "insert into t (id, note, n) values (?, 'x', ?)", std::vector<Arg>{id, id[0]}).ok());
  }
  // With n set to 200, the NULL-id row sorts after the two others, so the scan error comes on the
  // third row, after a and b have been appended.
  ASSERT_TRUE(conn_->Exec(ctx_, "insert into t (id, note, n) values (NULL, 'x', 200)", {}).ok());
  std::vector<Row> rows;
  Error err = conn_->QueryRows(ctx_, rows, RowType(), "select id, note from t order by n", {});
  ASSERT_FALSE(err.ok());
  // The column index here is 0 because id is the first column in this select.
  EXPECT_NE(ErrorText(err).find("Scan error on column index 0, name \"id\""), std::string::npos);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[1].id, "b");
  // The connection was left clean for the next statement.
  EXPECT_TRUE(conn_->QueryRows(ctx_, rows, RowType(), "select id, note from t where id = 'a'", {}).ok());
}

// A bound on the rows of a list: a result within it is read whole; one past
// it stops at the first row beyond, keeps the rows before it, does not count
// against the breaker, and leaves no half-read connection to be lent again.
TEST_F(SqlConnTest, RowBoundStopsReadingAtTheFirstRowBeyondIt) {
  // rows is the number of rows the query yields, bound is passed as max_rows, delivered is the
  // number of rows expected in the output, and refused means TooManyRowsError is expected.
  struct Case {
    int rows;
    size_t bound;
    size_t delivered;
    bool refused;
  };
  // A bound of 0 means no bound. Five rows under a bound of 5 sits exactly at the bound and
  // succeeds. A bound of 4 refuses after delivering 4 rows. An empty result under a bound of 1 is
  // fine. A million rows under a bound of 10 must stop early rather than read the whole result.
  const Case cases[] = {
      {5, 0, 5, false}, {5, 5, 5, false}, {5, 4, 4, true}, {0, 1, 0, false}, {1000000, 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, bound " << c.bound);
    // A fresh SqlConn per case starts with a breaker whose DropRatio is 0. Because of
    // EagerBreaker, any refusal that was counted as a failure would turn later rounds into
    // refusals.
    SqlConn conn(testing::ServerDsn(db_), EagerBreaker());
    Row before;
    // This records the session id before the lists run. It is compared afterwards to show whether
    // the list's connection went back to the pool or was closed.
    ASSERT_TRUE(conn.QueryRow(ctx_, before, RowType(), "select connection_id() as id, 'x' as note", {}).ok());
    std::vector<Row> rows;
    const std::string query = c.rows == 0 ? "select 'a' as id, 'x' as note from dual where 1 = 0"
                                          : "select seq as id, 'x' as note from seq_1_to_" + std::to_string(c.rows);
    // Eight rounds are enough for a breaker that counted refusals as failures to start refusing,
    // which would replace TooManyRowsError with ErrServiceUnavailable.
    for (int i = 0; i < 8; ++i) {
      rows.clear();
      Error err = conn.QueryRows(ctx_, rows, RowType(), query, {}, c.bound);
      if (c.refused) {
        // FindInChain looks through the wrapped causes, so the refusal is found even if it was
        // wrapped on the way up.
        auto too_many = FindInChain<TooManyRowsError>(err);
        ASSERT_NE(too_many, nullptr) << ErrorText(err);
        EXPECT_EQ(too_many->Limit(), c.bound);
        EXPECT_EQ(ErrorText(err), "sql: more than " + std::to_string(c.bound) + " rows in result set");
      } else {
        ASSERT_TRUE(err.ok()) << ErrorText(err);
      }
      ASSERT_EQ(rows.size(), c.delivered);
      // The sequence table yields ids starting at 1, so row r must hold r + 1.
      for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r].id, std::to_string(r + 1));
    }
    EXPECT_EQ(conn.Breaker().DropRatio(), 0.0);
    Row after;
    ASSERT_TRUE(conn.QueryRow(ctx_, after, RowType(), "select connection_id() as id, 'x' as note", {}).ok());
    // A refused list closes its connection; one read to its end keeps it.
    if (c.refused) {
      EXPECT_NE(after.id, before.id);
    } else {
      EXPECT_EQ(after.id, before.id);
    }
  }
}

// The sum of the error counter's series with this error label.
double CountedErrors(std::string_view error) {
  // Reads the text exposition format: each series line of the counter starts the line with the
  // metric name and a brace, and the line's value is its last space-separated field.
  const std::string text = metrics::Render();
  const std::string label = "error=\"" + std::string(error) + "\"";
  double sum = 0;
  // Searching with a leading newline skips comment lines, which start with '#'. Searching again
  // from at + 1 moves past the match just found.
  for (size_t at = text.find("\nsql_client_requests_error_total{"); at != std::string::npos;
       at = text.find("\nsql_client_requests_error_total{", at + 1)) {
    const size_t end = text.find('\n', at + 1);
    // If the last line has no newline, end is npos, and substr then takes the rest of the text.
    const std::string line = text.substr(at + 1, end - at - 1);
    if (line.find(label) != std::string::npos) sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  }
  return sum;
}

TEST_F(SqlConnTest, BreakerCountsOnlyRealFailures) {
  metrics::Enable();
  // Inserts the key once so that every call of the duplicate-key case below fails.
  auto ok = conn_->Exec(ctx_, "insert into k (id) values ('dup')", {});
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.error());
  // The context is already cancelled when the cancelled case makes its calls.
  auto [cancelled, cancel] = Context::Background()->WithCancel();
  cancel(CanceledError());
  struct Case {
    std::string name;
    std::function<Error(SqlConn&)> call;
    // accepted means the failure comes from the caller or the data rather than the database. Such
    // a failure must leave the breaker's ratio at 0 and the failure counter unchanged.
    bool accepted;
  };
  Row row;
  const Case cases[] = {
      {"duplicate key",
       [](SqlConn& c) { return c.Exec(Context::Background(), "insert into k (id) values ('dup')", {}).error(); }, true},
      {"not found",
       [&](SqlConn& c) {
         return c.QueryRow(Context::Background(), row, RowType(), "select id, note from t where 1 = 0", {});
       },
       true},
      {"scan error",
       [&](SqlConn& c) {
         return c.QueryRow(Context::Background(), row, RowType(), "select NULL as id, 1 as note", {});
       },
       true},
      {"cancelled", [&](SqlConn& c) { return c.Exec(cancelled, "delete from k where id = 'x'", {}).error(); }, true},
      {"syntax error", [](SqlConn& c) { return c.Exec(Context::Background(), "delete frm k", {}).error(); }, false},
      {"deadline",
       [](SqlConn& c) {
         // A 50 ms deadline against a one-second sleep makes every call end on its deadline.
         // Unlike explicit cancellation, this is expected to count against the breaker.
         Deadline d(50);
         return c.Exec(d.ctx, "select sleep(1)", {}).error();
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SqlConn conn(testing::ServerDsn(db_), EagerBreaker());
    // The counters are process-wide and carry over from earlier cases, so only the differences are
    // compared.
    const double failures = CountedErrors("failure");
    const double refusals = CountedErrors("breaker");
    Error last;
    for (int i = 0; i < 8; ++i) {
      last = tc.call(conn);
      ASSERT_FALSE(last.ok());
    }
    if (tc.accepted) {
      EXPECT_EQ(conn.Breaker().DropRatio(), 0.0);
      EXPECT_FALSE(breaker::IsOpenError(last)) << ErrorText(last);
      EXPECT_EQ(CountedErrors("failure"), failures);
    } else {
      EXPECT_GT(conn.Breaker().DropRatio(), 0.0);
      // By the eighth call the breaker is open, so that call is refused without reaching the
      // database.
      EXPECT_EQ(last, breaker::ErrServiceUnavailable());
      // Every call either failed at the database or was refused.
      EXPECT_GE(CountedErrors("failure") - failures, 1);
      // Each of the eight calls shows up under exactly one of the two labels.
      EXPECT_EQ(CountedErrors("failure") - failures + CountedErrors("breaker") - refusals, 8);
    }
  }
}

TEST_F(SqlConnTest, DuplicateKeyCarriesItsNumber) {
  ASSERT_TRUE(conn_->Exec(ctx_, "insert into k (id) values (?)", std::vector<Arg>{"twice"}).ok());
  auto again = conn_->Exec(ctx_, "insert into k (id) values (?)", std::vector<Arg>{"twice"});
  ASSERT_FALSE(again.ok());
  // MysqlErrorNumber pulls the server's error number out of the returned error, so callers can
  // detect a duplicate key without matching text.
  EXPECT_EQ(MysqlErrorNumber(again.error()), kErDupEntry);
  EXPECT_NE(ErrorText(again.error()).find("Duplicate entry 'twice'"), std::string::npos) << ErrorText(again.error());
}

TEST_F(SqlConnTest, DeadlineOrCancellationStopsASlowStatementAndThePoolRecovers) {
  Deadline d(300);
  Row row;
  Error err = conn_->QueryRow(d.ctx, row, RowType(), "select sleep(2) as id, 'x' as note", {});
  // The server-side sleep(2) outlasts the 300 ms deadline, so the call returns when the deadline
  // passes, not when the statement ends.
  EXPECT_TRUE(IsDeadlineExceeded(err)) << ErrorText(err);

  auto [ctx, cancel] = Context::Background()->WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel(CanceledError());
  });
  // do sleep(2) returns no rows, so Exec is the right call and is interrupted after about 200 ms.
  auto exec = conn_->Exec(ctx, "do sleep(2)", {});
  canceller.join();
  EXPECT_TRUE(IsCanceled(exec.error())) << ErrorText(exec.error());

  // Whatever state the two interrupted connections were left in, the pool must still serve this
  // statement correctly.
  EXPECT_TRUE(conn_->QueryRow(ctx_, row, RowType(), "select 'after' as id, 'x' as note", {}).ok());
  EXPECT_EQ(row.id, "after");
}

TEST_F(SqlConnTest, WaitingForAConnectionIsBoundedByTheContext) {
  SqlConnOptions one;
  one.pool.max_open = 1;
  // A data-source string of its own so that this pool has one connection.
  SqlConn conn(testing::ServerDsn(db_, "autocommit=1"), one);
  // Opens the pool before the holder starts, so the holder's statement is the only one that
  // occupies the single connection.
  ASSERT_TRUE(conn.Exec(ctx_, "do 1", {}).ok());
  std::atomic<bool> started{false};
  std::thread holder([&] {
    started = true;
    conn.Exec(ctx_, "do sleep(1)", {}).IgnoreError();
  });
  while (!started) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Deadline d(200);
  // With the only connection busy for a second, this call has to wait for one, and the 200 ms
  // deadline ends the wait with an error.
  auto waited = conn.Exec(d.ctx, "do 2", {});
  holder.join();
  EXPECT_TRUE(IsDeadlineExceeded(waited.error())) << ErrorText(waited.error());
  // Once the holder is done, the connection is free again and the pool still works.
  EXPECT_TRUE(conn.Exec(ctx_, "do 3", {}).ok());
}

TEST_F(SqlConnTest, ConnectionsAreReusedUntilTheyAreTooOld) {
  SqlConnOptions short_lived;
  // With a lifetime of 0, each returned connection is too old to be lent again, so each statement
  // gets a new session.
  short_lived.pool.max_lifetime = std::chrono::milliseconds(0);
  // wait_timeout=601 only makes this data-source string differ from that of conn_, so fresh opens
  // its own pool with these limits.
  SqlConn fresh(testing::ServerDsn(db_, "wait_timeout=601"), short_lived);
  auto connection_ids = [&](SqlConn& conn) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      Row row;
      EXPECT_TRUE(conn.QueryRow(ctx_, row, RowType(), "select connection_id() as id, 'x' as note", {}).ok());
      ids.insert(row.id);
    }
    return ids.size();
  };
  // Three statements in a row on conn_ all run on the one reused session.
  EXPECT_EQ(connection_ids(*conn_), 1u);
  EXPECT_EQ(connection_ids(fresh), 3u);
}

// A statement is prepared once per connection while it stays among the
// kMaxStatements used last: those that keep being used are never prepared
// again however many others pass through, and one seen long ago is.
TEST_F(SqlConnTest, StatementsStayPreparedWhileAmongTheLastUsed) {
  auto cfg = ParseDsn(testing::ServerDsn(db_));
  ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.error());
  // Opens a driver connection directly, outside any pool, so only this test's statements touch
  // this session's counters.
  auto opened = DriverConn::Open(ctx_, cfg.value());
  ASSERT_TRUE(opened.ok()) << ErrorText(opened.error());
  DriverConn& conn = *opened.value();
  auto last_value = [&](const std::string& query) {
    EXPECT_TRUE(conn.Execute(ctx_, query, {}).ok()) << query;
    std::string last;
    // Next yields true while rows remain, and the loop keeps the last column of the last row.
    for (auto next = conn.Next(ctx_); next.ok() && next.value(); next = conn.Next(ctx_)) {
      last = std::string(conn.Text(conn.ColumnCount() - 1));
    }
    return last;
  };
  // The session's count of prepared statements, itself prepared on first use.
  auto prepared = [&] { return std::stoll(last_value("show session status like 'Com_stmt_prepare'")); };
  const long long start = prepared();
  // Twice the cache size in distinct texts, each used once, pushes out any statement that is not
  // kept in use.
  const long long others = 2 * DriverConn::kMaxStatements;
  for (long long i = 0; i < others; ++i) {
    EXPECT_EQ(last_value("select 'hot' as v"), "hot");
    EXPECT_EQ(last_value("select " + std::to_string(i) + " as v"), std::to_string(i));
    // The status query runs every round too, so it also stays among the last used and is never
    // prepared again.
    prepared();
  }
  // The 1 is for 'hot', plus one for each distinct number. The status query was already prepared
  // when start was read, so it adds nothing.
  EXPECT_EQ(prepared() - start, 1 + others);
  // select 0 was used in the first round and has since been pushed out by the others, so it is
  // prepared once more.
  EXPECT_EQ(last_value("select 0 as v"), "0");
  EXPECT_EQ(prepared() - start, 2 + others);
}

TEST_F(SqlConnTest, AnIdleConnectionTheServerClosedIsNotLent) {
  SqlConn brief(testing::ServerDsn(db_, "wait_timeout=1"));
  auto connection_id = [&] {
    Row row;
    EXPECT_TRUE(brief.QueryRow(ctx_, row, RowType(), "select connection_id() as id, 'x' as note", {}).ok());
    return row.id;
  };
  const std::string first = connection_id();
  // The server drops the connection after a second of idleness.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The pool has to notice the closed connection before lending it and open another one, rather
  // than fail this statement.
  const std::string second = connection_id();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

// Sessions the server kills under pooled connections: only the statement
// that meets the first dead one fails; the others are not lent again, and the
// statements after it run on fresh connections.
TEST_F(SqlConnTest, ConnectionsWhoseSessionTheServerEndedAreNotLentAgain) {
  constexpr int kHeld = 4;
  // A data-source string of its own, so that the killed sessions belong only to this pool.
  SqlConn pooled(testing::ServerDsn(db_, "wait_timeout=602"));
  // Four connections at once, so that four come back to the pool.
  auto holds = [&] {
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(std::async(std::launch::async, [&] {
        Row row;
        // sleep(0.3) keeps each connection busy long enough for the four calls to overlap and need
        // four distinct connections.
        EXPECT_TRUE(pooled.QueryRow(ctx_, row, RowType(), "select connection_id() as id, sleep(0.3) as note", {}).ok());
        return row.id;
      }));
    }
    std::set<std::string> ids;
    for (auto& f : held) {
      ids.insert(f.get());
    }
    return ids;
  };
  const std::set<std::string> killed = holds();
  ASSERT_EQ(killed.size(), static_cast<size_t>(kHeld));
  for (const auto& id : killed) {
    // The kills are issued from conn_'s session while the four connections sit idle in the pool of
    // pooled.
    auto done = conn_->Exec(ctx_, "kill connection " + id, {});
    ASSERT_TRUE(done.ok()) << ErrorText(done.error());
  }
  // Gives the server time to end the killed sessions.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int failures = 0;
  std::set<std::string> after;
  // Twice as many statements as dead connections, so that any killed connection still being lent
  // would be reached.
  for (int i = 0; i < 2 * kHeld; ++i) {
    Row row;
    if (Error err = pooled.QueryRow(ctx_, row, RowType(), "select connection_id() as id, 'x' as note", {}); !err.ok()) {
      ++failures;
      // A failure must carry a MySQL error number, not come from some other layer.
      EXPECT_NE(MysqlErrorNumber(err), 0u) << ErrorText(err);
    } else {
      after.insert(row.id);
    }
  }
  EXPECT_LE(failures, 1);
  EXPECT_FALSE(after.empty());
  for (const auto& id : after) {
    EXPECT_EQ(killed.count(id), 0u) << "a killed session served a statement: " << id;
  }
}

TEST_F(SqlConnTest, UnixSocketDataSource) {
  Row row;
  ASSERT_TRUE(conn_->QueryRow(ctx_, row, RowType(), "select @@socket as id, 'x' as note", {}).ok());
  // @@socket is the server's socket path. It can only be used when that path exists on this
  // machine.
  if (::access(row.id.c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the server's socket is not on this machine";
  }
  // A socket data source with user root, no password, and the test database.
  SqlConn over_socket("root@unix(" + row.id + ")/" + db_);
  Row got;
  ASSERT_TRUE(over_socket.QueryRow(ctx_, got, RowType(), "select database() as id, 'x' as note", {}).ok());
  EXPECT_EQ(got.id, db_);
}

TEST_F(SqlConnTest, SessionVariablesFromTheDataSource) {
  // The quotes around ANSI_QUOTES are percent-encoded. Both values are expected to come back as
  // session variables of the opened connection.
  SqlConn conn(testing::ServerDsn(db_, "sql_mode=%27ANSI_QUOTES%27&collation=utf8mb4_unicode_ci"));
  Row row;
  ASSERT_TRUE(
      conn.QueryRow(ctx_, row, RowType(), "select @@session.sql_mode as id, @@collation_connection as note", {}).ok());
  EXPECT_EQ(row, (Row{"ANSI_QUOTES", {"utf8mb4_unicode_ci", true}}));
}

TEST_F(SqlConnTest, StatementsAreLoggedWithTheirArguments) {
  Nullable name{"o'k", true};
  // This first read is discarded, so that the read below holds only the lines written by the three
  // statements that follow.
  testing::LogText();
  ASSERT_TRUE(conn_->Exec(ctx_, "insert into t (id, note) values (?, ?)", std::vector<Arg>{"a\\b", name}).ok());
  Row row;
  EXPECT_FALSE(
      conn_->QueryRow(ctx_, row, RowType(), "select id, note from t where id = ?", std::vector<Arg>{"missing"}).ok());
  auto bad = conn_->Exec(ctx_, "delete frm t where id = ?", std::vector<Arg>{"x"});
  std::string text = testing::LogText();
  // Error 1064 is the server's syntax error number.
  EXPECT_EQ(MysqlErrorNumber(bad.error()), 1064u) << ErrorText(bad.error());
  // Backslashes appear doubled once more inside the JSON log line.
  EXPECT_NE(text.find(R"(sql exec: insert into t (id, note) values ('a\\\\b', {o'k true}))"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sql query: select id, note from t where id = 'missing'"), std::string::npos) << text;
  EXPECT_NE(text.find("stmt: delete frm t where id = 'x', error: Error 1064"), std::string::npos) << text;
  EXPECT_EQ(text.find("stmt: select id, note from t where id = 'missing'"), std::string::npos)
      << "not-found is not an error line";
}

TEST_F(SqlConnTest, ConcurrentCallersShareThePool) {
  SqlConnOptions few;
  few.pool.max_open = 3;
  // A data-source string of its own, so that max_open of 3 applies. Six threads on three
  // connections must wait for one another.
  SqlConn conn(testing::ServerDsn(db_, "autocommit=1&wait_timeout=600"), few);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Row row;
        std::string id = std::to_string(t * 100 + i);
        Error err = conn.QueryRow(ctx_, row, RowType(), "select ? as id, 'x' as note", std::vector<Arg>{id});
        // Comparing the id catches a row that was answered for another thread's statement.
        if (!err.ok() || row.id != id) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// Statements on fibers of one event loop: a slow statement or a wait for a
// free connection suspends only its fiber, never the loop's one thread (with
// a blocked thread the fibers holding the two connections could not finish).
TEST_F(SqlConnTest, FibersOfOneLoopShareThePoolWithoutBlockingIt) {
  SqlConnOptions two;
  two.pool.max_open = 2;
  SqlConn conn(testing::ServerDsn(db_, "autocommit=1&wait_timeout=602"), two);
  // Runs the spawned fibers on a single thread.
  fiber::testing::LoopThread loop;
  Deadline d(20000);
  std::mutex mu;
  std::vector<std::string> finished;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(std::move(what));
  };
  std::vector<std::future<void>> ended;
  // The slow fiber is spawned first and holds one of the two connections for half a second.
  ended.push_back(loop.Spawn([&] {
    EXPECT_TRUE(conn.Exec(d.ctx, "do sleep(0.5)", {}).ok());
    note("slow");
  }));
  // While the slow fiber holds one connection, twelve fibers of five statements each share the
  // other.
  for (int f = 0; f < 12; ++f) {
    ended.push_back(loop.Spawn([&, f] {
      for (int i = 0; i < 5; ++i) {
        Row row;
        std::string id = std::to_string(f * 10 + i);
        Error err = conn.QueryRow(d.ctx, row, RowType(), "select ? as id, 'x' as note", std::vector<Arg>{id});
        EXPECT_TRUE(err.ok()) << ErrorText(err);
        EXPECT_EQ(row.id, id);
      }
      note("quick");
    }));
  }
  for (auto& e : ended) {
    ASSERT_EQ(e.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Thirteen entries: one slow fiber and twelve quick ones.
  ASSERT_EQ(finished.size(), 13u);
  // The quick fibers all finish while the slow one sleeps, so slow comes last.
  EXPECT_EQ(finished.back(), "slow");
}

TEST_F(SqlConnTest, DeadlineOrCancellationStopsAStatementOnAFiber) {
  fiber::testing::LoopThread loop;
  Error timed_out;
  Error canceled;
  Row after;
  auto [ctx, cancel] = Context::Background()->WithCancel();
  auto ended = loop.Spawn([&, ctx = ctx] {
    // Nobody cancels this context: its deadline alone must end the wait.
    Deadline d(300);
    Row row;
    timed_out = conn_->QueryRow(d.ctx, row, RowType(), "select sleep(2) as id, 'x' as note", {});
    // Reached only after the first statement ended on its deadline. Here the context is cancelled
    // from the test thread, not by time.
    canceled = conn_->Exec(ctx, "do sleep(2)", {}).error();
    conn_->QueryRow(ctx_, after, RowType(), "select 'after' as id, 'x' as note", {}).IgnoreError();
  });
  // After 500 ms, the 300 ms deadline case is over and the fiber is inside the second sleep, so
  // the cancellation reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cancel(CanceledError());
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(IsDeadlineExceeded(timed_out)) << ErrorText(timed_out);
  EXPECT_TRUE(IsCanceled(canceled)) << ErrorText(canceled);
  // Set only if the fiber's last statement ran after the two interrupted ones.
  EXPECT_EQ(after.id, "after");
}

class UnreachableTest : public ::testing::Test {
 protected:
  // Captures the log, which the tests below read to check what was logged for each failed opening.
  void SetUp() override { testing::CaptureLog(); }
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  return platform::testing::UnusedLoopbackPort();
}

TEST_F(UnreachableTest, EveryStatementFailsAndTheBreakerOpens) {
  std::string where = "tcp(127.0.0.1:" + std::to_string(ClosedPort()) + ")/action";
  // The password in this data source must never appear in the returned errors or in the log.
  SqlConn conn("app:topsecret@" + where, EagerBreaker());
  // Discards earlier log text, so that only this test's lines are counted.
  testing::LogText();
  std::vector<Error> errs;
  for (int i = 0; i < 8; ++i) {
    errs.push_back(conn.Exec(Context::Background(), "delete from t where id = ?", std::vector<Arg>{"x"}).error());
  }
  std::string text = testing::LogText();
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(errs[i].ok());
    EXPECT_EQ(MysqlErrorNumber(errs[i]), 2002u) << ErrorText(errs[i]);
    EXPECT_EQ(DetailedText(errs[i]).find("topsecret"), std::string::npos);
  }
  // Six failures within the window: from then on calls are refused.
  EXPECT_EQ(errs[6], breaker::ErrServiceUnavailable());
  EXPECT_EQ(ErrorText(errs[7]), "circuit breaker is open");
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  size_t count = 0;
  // The data source is logged without its user and password, so each line names only the address
  // part.
  for (size_t p = text.find("Error on getting sql instance of " + where + ": "); p != std::string::npos;
       p = text.find("Error on getting sql instance of " + where + ": ", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 6u) << "one opening attempt per statement that reached the database:\n" << text;
}

TEST_F(UnreachableTest, AMalformedDataSourceFailsEachStatement) {
  // The address is missing its closing parenthesis.
  SqlConn conn("app:topsecret@tcp(127.0.0.1:3306/action");
  testing::LogText();
  auto res = conn.Exec(Context::Background(), "do 1", {});
  std::string text = testing::LogText();
  ASSERT_FALSE(res.ok());
  EXPECT_NE(ErrorText(res.error()).find("missing closing brace"), std::string::npos);
  // The log line shows the malformed data source starting at tcp, with the credentials cut off.
  EXPECT_NE(text.find("Error on getting sql instance of tcp(127.0.0.1:3306/action: invalid DSN"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

TEST_F(SqlConnTest, AFailedOpeningIsRetriedByTheNextStatement) {
  // A database that does not exist yet, so the first opening fails.
  std::string fresh = db_ + "_later";
  SqlConn conn(testing::ServerDsn(fresh));
  auto before = conn.Exec(ctx_, "do 1", {});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(MysqlErrorNumber(before.error()), 1049u) << ErrorText(before.error());  // unknown database
  ASSERT_TRUE(conn_->Exec(ctx_, "create database `" + fresh + "`", {}).ok());
  // Succeeds only because the failed opening was forgotten, so this statement tries to open the
  // pool again.
  auto after = conn.Exec(ctx_, "do 1", {});
  EXPECT_TRUE(after.ok()) << ErrorText(after.error());
  EXPECT_TRUE(testing::DropDatabase(fresh).ok());
}

}  // namespace
}  // namespace platform::sql
