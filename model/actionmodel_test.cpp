/*
 * Tests the action store against a live MySQL server when one is configured. A database is created
 * once for the suite, and each test clears table `action` and builds a store over a new connection
 * before writing, reading, filtering, visiting and bounding rows. Logged statements are compared
 * with statements rendered from the expected text and arguments, so both clause order and argument
 * order are checked. The lines GetActions prints are captured and split to check the filters,
 * outcome and count it reports. Tests that need a server skip when none is available.
 */
#include "model/actionmodel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <sstream>

#include "platform/core/test_ports.h"
#include "platform/sql/sqlconn.h"
#include "platform/sql/testing.h"

namespace model {
namespace {

namespace sql = platform::sql;
namespace sqltest = platform::sql::testing;

// A valid (non-NULL) text; the empty text wrapped this way is what the fixed filter statement
// treats as no filter through its `? = ''` test.
NullString V(std::string s) {
  return {std::move(s), true};
}
// An invalid value, standing for SQL NULL both in stored rows and in filters.
const NullString kNull{};

// A filter as the endpoint logic builds it: every nullable field valid.
Action EmptyFilter() {
  // A default Action has empty Id and SubjectId and invalid nullable fields; the loop below turns
  // each of the nine nullable fields into a valid empty text.
  Action f;
  for (NullString* n : {&f.SubjectName, &f.SubjectDescription, &f.SubjectType, &f.Ip, &f.SubjectAction, &f.ObjectName,
                        &f.ObjectDescription, &f.RequestUrl, &f.ExecuteDate}) {
    *n = V("");
  }
  return f;
}

// Row `n` with a distinct value in every column, so a filter that reached
// the wrong column would match nothing.
Action Numbered(int n) {
  std::string s = std::to_string(n);
  return Action{"id" + s,       "sid" + s,        V("sname" + s), V("sdesc" + s),
                V("stype" + s), V("10.0.0." + s), V("act" + s),   "oid" + s,
                V("oname" + s), V("odesc" + s),   V("/url/" + s), V("2024-0" + s + "-01 00:00:00")};
}

// A set makes comparisons ignore row order.
std::set<std::string> Ids(const std::vector<Action>& rows) {
  std::set<std::string> ids;
  for (const auto& r : rows) {
    ids.insert(r.Id);
  }
  return ids;
}

// The statement with its arguments rendered as the log shows it; if rendering fails, the error
// text comes back instead and cannot match a logged statement.
std::string Statement(std::string_view text, const std::vector<sql::Arg>& args) {
  auto r = sql::RenderStatement(text, args);
  return r.ok() ? r.value() : platform::ErrorText(r.error());
}

// Each of `want` appears in `log` as a quoted text, in this order.
void ExpectInOrder(const std::string& log, std::span<const std::string> want) {
  // Each search starts where the previous match was found, so the expected texts must appear in
  // the given order.
  size_t at = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(w);
    size_t found = log.find("\"" + w + "\"", at);
    // An ASSERT in a helper returns only from the helper; the failure is still recorded for the
    // test.
    ASSERT_NE(found, std::string::npos) << log;
    at = found;
  }
}

class ActionModelTest : public ::testing::Test {
 protected:
  // Runs once for the suite; without a server it returns early, leaving db_ empty, and
  // TearDownTestSuite then drops nothing.
  static void SetUpTestSuite() {
    if (!sqltest::HaveServer()) {
      return;
    }
    sqltest::CaptureLog();
    // A failure here aborts the suite setup.
    auto db = sqltest::CreateTestDatabase("actionmodel");
    ASSERT_TRUE(db.ok()) << platform::ErrorText(db.error());
    db_ = db.value();
  }
  static void TearDownTestSuite() {
    if (!db_.empty()) {
      // Errors from dropping the database are ignored so teardown cannot fail the run.
      sqltest::DropDatabase(db_).IgnoreError();
    }
  }
  void SetUp() override {
    if (!sqltest::HaveServer()) {
      GTEST_SKIP() << "ACTION_TEST_MYSQL_PORT is not set";
    }
    // Every test gets its own connection to the suite's database.
    conn_ = std::make_shared<sql::SqlConn>(sqltest::ServerDsn(db_));
    model_ = NewActionModel(conn_);
    // The table is cleared with a plain statement rather than through the store, so each test
    // starts with only the rows it inserts.
    auto cleared = conn_->Exec(ctx_, "delete from `action`", {});
    ASSERT_TRUE(cleared.ok()) << platform::ErrorText(cleared.error());
  }
  // A failed insert fails the test, but because the ASSERT is inside this helper, the test itself
  // keeps running.
  void Insert(const Action& a) {
    auto r = model_->Insert(ctx_, a);
    ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  }
  // Runs GetActions on `model`, or on the test's default store when it is null. A failure is
  // reported without stopping the test and yields an empty list, so the caller's own comparison
  // fails as well.
  std::vector<Action> Get(const Action& filter, ActionModel* model = nullptr) {
    // While this object lives, the lines GetActions prints stay out of the test output.
    sqltest::CapturedOutput quiet;
    auto r = (model ? model : model_.get())->GetActions(ctx_, filter);
    EXPECT_TRUE(r.ok()) << platform::ErrorText(r.error());
    return r.ok() ? r.value() : std::vector<Action>{};
  }

  // Shared by every test in the suite; it stays empty when no server is available.
  static std::string db_;
  // A background context, which carries no deadline.
  platform::ContextPtr ctx_ = platform::Context::Background();
  std::shared_ptr<sql::SqlConn> conn_;
  std::shared_ptr<ActionModel> model_;
};

std::string ActionModelTest::db_;

// Needs no server. There are 12 columns, the insert list equals the select list, and the set list
// leaves out `id`.
TEST(ActionColumnsTest, ListsFollowTheRowRecord) {
  EXPECT_EQ(actionFieldNames.size(), 12u);
  EXPECT_EQ(actionRows,
            "`id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,`subject_action`,`object_id`,"
            "`object_name`,`object_description`,`request_url`,`execute_date`");
  EXPECT_EQ(actionRowsExpectAutoSet, actionRows);
  EXPECT_EQ(actionRowsWithPlaceHolder,
            "`subject_id`=?,`subject_name`=?,`subject_description`=?,`subject_type`=?,`ip`=?,`subject_action`=?,"
            "`object_id`=?,`object_name`=?,`object_description`=?,`request_url`=?,`execute_date`=?");
  EXPECT_EQ(ErrNotFound(), sql::ErrNotFound());
  EXPECT_EQ(platform::ErrorText(ErrNotFound()), "sql: no rows in result set");
}

// Every filter of the fixed statement takes two arguments: the filter value for the emptiness test
// and again for the comparison. Id, SubjectId and ObjectId are passed as plain texts and the
// others as nullable values. The pairs follow the clause order, in which `ip` comes after
// `object_description` rather than in field order.
TEST_F(ActionModelTest, StatementsAndArgumentOrder) {
  const std::string select =
      "select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,`subject_action`,`object_id`,"
      "`object_name`,`object_description`,`request_url`,`execute_date` from `action` ";
  Action a = Numbered(1);
  Action f = EmptyFilter();
  f.Ip = V("10.0.0.1");
  f.ExecuteDate = V("2030");
  sqltest::LogText();
  Insert(a);
  // Only the statements they log matter here.
  model_->FindOne(ctx_, "id1").IgnoreError();
  model_->FindOneById(ctx_, "id2").IgnoreError();
  Get(f);
  model_->GetActionsByIp(ctx_, "10.0.0.1").IgnoreError();
  // Update binds the set list values first and the id last, for its where clause.
  model_->Update(ctx_, a).IgnoreError();
  model_->Delete(ctx_, "id1").IgnoreError();
  std::string log = sqltest::LogText();
  const std::string want[] = {
      "sql exec: " +
          Statement("insert into `action` (`id`,`subject_id`,`subject_name`,`subject_description`,"
                    "`subject_type`,`ip`,`subject_action`,`object_id`,`object_name`,`object_description`,"
                    "`request_url`,`execute_date`) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {a.Id, a.SubjectId, a.SubjectName, a.SubjectDescription, a.SubjectType, a.Ip, a.SubjectAction,
                     a.ObjectId, a.ObjectName, a.ObjectDescription, a.RequestUrl, a.ExecuteDate}),
      "sql query: " + Statement(select + "where `id` = ? limit 1", {"id1"}),
      "sql query: " + Statement(select + "where `id` = ? limit 1", {"id2"}),
      "sql query: " +
          Statement(select +
                        "where if (? = '', true , `id` = ?) and if (? = '', true , `subject_id` = ?) and if (? = '', "
                        "true , `subject_name` = ?) and if (? = '', true , `subject_description` = ?) and if (? = '', "
                        "true , `subject_type` = ?) and if (? = '', true , `subject_action` = ?) and if (? = '', true "
                        ", `object_id` = ?) and if (? = '', true , `object_name` = ?) and if (? = '', true , "
                        "`object_description` = ?) and if (? = '', true , `ip` = ?)and if (? = '', true , "
                        "`request_url` = ?) and if (? = '', true , `execute_date` <= ?) ",
                    {"", "", "",    "",    V(""), V(""), V(""), V(""), V(""), V(""), V(""),         V(""),
                     "", "", V(""), V(""), V(""), V(""), f.Ip,  f.Ip,  V(""), V(""), f.ExecuteDate, f.ExecuteDate}),
      "sql query: " + Statement(select + "where `ip` = ? ", {"10.0.0.1"}),
      "sql exec: " + Statement("update `action` set `subject_id`=?,`subject_name`=?,`subject_description`=?,"
                               "`subject_type`=?,`ip`=?,`subject_action`=?,`object_id`=?,`object_name`=?,"
                               "`object_description`=?,`request_url`=?,`execute_date`=? where `id` = ?",
                               {a.SubjectId, a.SubjectName, a.SubjectDescription, a.SubjectType, a.Ip, a.SubjectAction,
                                a.ObjectId, a.ObjectName, a.ObjectDescription, a.RequestUrl, a.ExecuteDate, a.Id}),
      "sql exec: " + Statement("delete from `action` where `id` = ?", {"id1"}),
  };
  ExpectInOrder(log, want);
}

TEST_F(ActionModelTest, WritesAndReadsRows) {
  Action full = Numbered(1);
  // The sparse row mixes NULLs with one valid empty text (SubjectDescription), so the equality
  // checks show that NULL and the empty text stay distinct after a round trip.
  Action sparse{"id2", "sid2", kNull, V(""), kNull, kNull, kNull, "oid2", kNull, kNull, kNull, kNull};
  Insert(full);
  Insert(sparse);
  for (const Action& want : {full, sparse}) {
    SCOPED_TRACE(want.Id);
    auto one = model_->FindOne(ctx_, want.Id);
    ASSERT_TRUE(one.ok()) << platform::ErrorText(one.error());
    EXPECT_EQ(*one.value(), want);
    auto by_id = model_->FindOneById(ctx_, want.Id);
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(*by_id.value(), want);
  }

  // The changed row sets one column to NULL, clears another, and changes the non-nullable
  // ObjectId.
  Action changed = sparse;
  changed.SubjectName = V("now named");
  changed.SubjectDescription = kNull;
  changed.ObjectId = "oid9";
  ASSERT_TRUE(model_->Update(ctx_, changed).ok());
  EXPECT_EQ(*model_->FindOne(ctx_, "id2").value(), changed);
  // Update changes only the row whose id matches.
  EXPECT_EQ(*model_->FindOne(ctx_, "id1").value(), full) << "other rows untouched";

  ASSERT_TRUE(model_->Delete(ctx_, "id1").ok());
  EXPECT_EQ(model_->FindOne(ctx_, "id1").error(), ErrNotFound());
}

// Update and Delete on an unknown id both succeed even though no row changes. Inserting the same
// row a second time fails with MySQL's duplicate-entry error number.
TEST_F(ActionModelTest, UnknownIdsAndDuplicates) {
  Insert(Numbered(1));
  auto missing = model_->FindOne(ctx_, "nope");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ErrNotFound());
  EXPECT_EQ(model_->FindOneById(ctx_, "nope").error(), ErrNotFound());

  Action ghost = Numbered(7);
  EXPECT_TRUE(model_->Update(ctx_, ghost).ok());
  EXPECT_TRUE(model_->Delete(ctx_, "nope").ok());

  auto dup = model_->Insert(ctx_, Numbered(1));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(sql::MysqlErrorNumber(dup.error()), sql::kErDupEntry) << platform::ErrorText(dup.error());
}

// Each case sets one filter field to row 2's value and expects exactly row 2, then sets it to row
// 9's value, which no stored row has, and expects nothing. The execute date is left out here
// because it is an upper bound, not an equality.
TEST_F(ActionModelTest, GetActionsFiltersOnEachField) {
  for (int n = 1; n <= 3; ++n) {
    Insert(Numbered(n));
  }
  // With every filter empty, every row is returned.
  EXPECT_EQ(Ids(Get(EmptyFilter())), (std::set<std::string>{"id1", "id2", "id3"}));

  struct Case {
    std::string name;
    std::function<void(Action&, const Action&)> set;
  };
  const Case cases[] = {
      {"Id", [](Action& f, const Action& r) { f.Id = r.Id; }},
      {"SubjectId", [](Action& f, const Action& r) { f.SubjectId = r.SubjectId; }},
      {"SubjectName", [](Action& f, const Action& r) { f.SubjectName = r.SubjectName; }},
      {"SubjectDescription", [](Action& f, const Action& r) { f.SubjectDescription = r.SubjectDescription; }},
      {"SubjectType", [](Action& f, const Action& r) { f.SubjectType = r.SubjectType; }},
      {"Ip", [](Action& f, const Action& r) { f.Ip = r.Ip; }},
      {"SubjectAction", [](Action& f, const Action& r) { f.SubjectAction = r.SubjectAction; }},
      {"ObjectId", [](Action& f, const Action& r) { f.ObjectId = r.ObjectId; }},
      {"ObjectName", [](Action& f, const Action& r) { f.ObjectName = r.ObjectName; }},
      {"ObjectDescription", [](Action& f, const Action& r) { f.ObjectDescription = r.ObjectDescription; }},
      {"RequestUrl", [](Action& f, const Action& r) { f.RequestUrl = r.RequestUrl; }},
  };
  const Action second = Numbered(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Action f = EmptyFilter();
    tc.set(f, second);
    auto rows = Get(f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], second);
    tc.set(f, Numbered(9));
    EXPECT_TRUE(Get(f).empty());
  }
}

// Rows: id1 dated 2024-01-01, id3 dated 2024-03-01, and id2 with a NULL date. An empty bound
// switches the clause off, so all three rows come back, NULL included. The bound "2024-01-01
// 00:00:00" returns id1, because equal values count. "2099" returns id1 and id3 only, because a
// NULL date never compares as at-or-before. "2000" returns nothing.
TEST_F(ActionModelTest, ExecuteDateIsAnUpperBoundThatSkipsNulls) {
  Insert(Numbered(1));  // 2024-01-01
  Insert(Numbered(3));  // 2024-03-01
  Action undated = Numbered(2);
  undated.ExecuteDate = kNull;
  Insert(undated);
  struct Case {
    std::string bound;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"", {"id1", "id2", "id3"}},
      {"2024-01-01 00:00:00", {"id1"}},
      {"2024-02-15", {"id1"}},
      {"2099", {"id1", "id3"}},
      {"2000", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bound);
    Action f = EmptyFilter();
    f.ExecuteDate = V(tc.bound);
    EXPECT_EQ(Ids(Get(f)), tc.ids);
  }
}

TEST_F(ActionModelTest, NullColumnsAndHostileFilters) {
  // The text holds quotes, a backslash, an embedded NUL, a newline and the LIKE wildcards; taking
  // sizeof - 1 keeps the NUL inside the std::string.
  static const char kHostile[] = "a'b\"c\\d\0e\n%_";
  const std::string hostile(kHostile, sizeof kHostile - 1);
  Action odd{"odd", "s", V(hostile), kNull, V(""), kNull, kNull, "o", kNull, kNull, kNull, kNull};
  Insert(odd);
  Insert(Numbered(1));

  Action f = EmptyFilter();
  f.SubjectName = V(hostile);
  // Filtering by the exact text returns the row unchanged, so the value reaches the server intact
  // as a bound argument.
  auto rows = Get(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], odd);
  EXPECT_FALSE(rows[0].Ip.Valid);
  EXPECT_EQ(rows[0].Ip.String, "");

  // Texts shaped like injections, and wildcards on their own, match nothing, because the clause
  // compares with `=`.
  for (const std::string& text :
       {std::string("' or '1'='1"), std::string("x') or true or ('"), std::string("\\"), std::string("%")}) {
    SCOPED_TRACE(text);
    f = EmptyFilter();
    f.SubjectName = V(text);
    EXPECT_TRUE(Get(f).empty());
  }
  // A NULL column never equals a filter text.
  f = EmptyFilter();
  f.Ip = V("10.0.0.1");
  // Row "odd" has a NULL ip, so only id1 matches.
  EXPECT_EQ(Ids(Get(f)), (std::set<std::string>{"id1"}));
  // An invalid (NULL) filter makes its clause NULL: nothing matches.
  f = EmptyFilter();
  f.ObjectName = kNull;
  EXPECT_TRUE(Get(f).empty());
}

TEST_F(ActionModelTest, BlankFilterIsCompared) {
  // The emptiness test `? = ''` follows the connection's collation; with a
  // PAD SPACE collation a filter of blanks would count as empty.
  auto conn = std::make_shared<sql::SqlConn>(sqltest::ServerDsn(db_, "collation=utf8mb4_general_nopad_ci"));
  auto model = NewActionModel(conn);
  Action blank = Numbered(2);
  blank.SubjectType = V("");
  Insert(Numbered(1));
  Insert(blank);
  Action f = EmptyFilter();
  f.SubjectType = V("  ");
  // The blank filter is not taken as empty, so the clause compares the column and only row 2 comes
  // back. If the clause had been switched off, both rows would be returned.
  EXPECT_EQ(Ids(Get(f, model.get())), (std::set<std::string>{"id2"}));
}

// With FilterStatement::kPresentFilters the statement names only the filters
// given, yet it must return the rows the fixed statement returns for every
// filter row: blanks, punctuation, NULL columns and NULL filters included,
// under a PAD SPACE collation (where blanks equal the empty text) and a
// NO PAD one.
TEST_F(ActionModelTest, PresentFiltersReturnTheFixedStatementsRows) {
  // Rows of blanks and of dashes probe texts near the empty filter. The "nulls" row shares sid2
  // and oid2 with row 2, so those filters match two rows.
  const Action blanks{"  ",    "  ", V("  "), V("  "), V("  "), V("  "),
                      V("  "), "  ", V("  "), V("  "), V("  "), V("  ")};
  const Action dashes{"-", "-", V("-"), V("-"), V("-"), V("-"), V("-"), "-", V("-"), V("-"), V("-"), V("-")};
  const Action nulls{"nulls", "sid2", kNull, kNull, kNull, kNull, kNull, "oid2", kNull, kNull, kNull, kNull};
  for (const Action& a : {Numbered(1), Numbered(2), Numbered(3), blanks, dashes, nulls}) {
    Insert(a);
  }
  using Set = std::function<void(Action&, const NullString&)>;
  // For each column, a setter and row 2's value. For the execute date the value is a bound,
  // 2024-02-15, which falls after row 2's date.
  const struct {
    const char* name;
    Set set;
    NullString of_second;  // row 2's value (the bound for the execute date)
  } columns[] = {
      {"Id", [](Action& f, const NullString& v) { f.Id = v.String; }, V("id2")},
      {"SubjectId", [](Action& f, const NullString& v) { f.SubjectId = v.String; }, V("sid2")},
      {"SubjectName", [](Action& f, const NullString& v) { f.SubjectName = v; }, V("sname2")},
      {"SubjectDescription", [](Action& f, const NullString& v) { f.SubjectDescription = v; }, V("sdesc2")},
      {"SubjectType", [](Action& f, const NullString& v) { f.SubjectType = v; }, V("stype2")},
      {"Ip", [](Action& f, const NullString& v) { f.Ip = v; }, V("10.0.0.2")},
      {"SubjectAction", [](Action& f, const NullString& v) { f.SubjectAction = v; }, V("act2")},
      {"ObjectId", [](Action& f, const NullString& v) { f.ObjectId = v.String; }, V("oid2")},
      {"ObjectName", [](Action& f, const NullString& v) { f.ObjectName = v; }, V("oname2")},
      {"ObjectDescription", [](Action& f, const NullString& v) { f.ObjectDescription = v; }, V("odesc2")},
      {"RequestUrl", [](Action& f, const NullString& v) { f.RequestUrl = v; }, V("/url/2")},
      {"ExecuteDate", [](Action& f, const NullString& v) { f.ExecuteDate = v; }, V("2024-02-15")},
  };
  struct Case {
    std::string name;
    Action filter;
  };
  std::vector<Case> cases = {{"no filter", EmptyFilter()}};
  Action all_of_second = EmptyFilter();
  for (const auto& c : columns) {
    // Six values per column: row 2's, empty, blank, dash, absent and NULL. The setters for Id,
    // SubjectId and ObjectId keep only the text, so a NULL there becomes the empty filter.
    // Together with the cases added below, this makes 78 cases.
    for (const NullString& v : {c.of_second, V(""), V("  "), V("-"), V("nope"), kNull}) {
      Action f = EmptyFilter();
      c.set(f, v);
      cases.push_back({std::string(c.name) + "=" + (v.Valid ? "'" + v.String + "'" : "NULL"), f});
    }
    // Collects row 2's value in every column for a single combined case.
    c.set(all_of_second, c.of_second);
  }
  cases.push_back({"every column of row 2", all_of_second});
  Action pair = EmptyFilter();
  pair.SubjectType = V("stype2");
  pair.ExecuteDate = V("2099");
  cases.push_back({"subject type and date bound", pair});
  pair = EmptyFilter();
  pair.SubjectId = "sid2";
  pair.ObjectId = "oid2";
  cases.push_back({"subject and object", pair});
  // Adds a blank ip on top of the subject and object filters.
  pair.Ip = V("  ");
  cases.push_back({"subject, object and blank ip", pair});
  pair = EmptyFilter();
  pair.SubjectName = V("-");
  pair.ExecuteDate = V("2024-02-15");
  cases.push_back({"dash name and date bound", pair});

  // Once under the server's default collation and once under a NO PAD collation.
  for (const char* params : {"", "collation=utf8mb4_general_nopad_ci"}) {
    auto conn = std::make_shared<sql::SqlConn>(sqltest::ServerDsn(db_, params));
    // Both stores share one connection; the fixed store's answer is taken as the expected result.
    auto fixed = NewActionModel(conn);
    auto present = NewActionModel(conn, {.filter = FilterStatement::kPresentFilters});
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(*params ? params : "the server's collation") + ": " + tc.name);
      const std::set<std::string> want = Ids(Get(tc.filter, fixed.get()));
      EXPECT_EQ(Ids(Get(tc.filter, present.get())), want);
    }
    // The comparison is not between two empty answers.
    EXPECT_EQ(Ids(Get(all_of_second, present.get())), (std::set<std::string>{"id2"}));
    EXPECT_EQ(Ids(Get(pair, present.get())), (std::set<std::string>{"-"}));
    // All six inserted rows come back with an empty filter.
    EXPECT_EQ(Get(EmptyFilter(), present.get()).size(), 6u);
  }
}

// The statement log shows the statement that ran: only the filters given,
// in the fixed statement's clause order, a blank one with its emptiness test.
TEST_F(ActionModelTest, PresentFilterStatementsAreLoggedAsRun) {
  // With no filters given, the logged statement is the bare select with no where clause. The blank
  // subject name keeps its emptiness test and so takes two arguments, which lets a collation that
  // counts blanks as empty switch it off, as the fixed statement does. The other filters take one
  // argument each.
  const std::string select =
      "select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,`subject_action`,`object_id`,"
      "`object_name`,`object_description`,`request_url`,`execute_date` from `action` ";
  auto present = NewActionModel(conn_, {.filter = FilterStatement::kPresentFilters});
  Action f = EmptyFilter();
  f.ExecuteDate = V("2099");
  f.Ip = V("10.0.0.1");
  f.SubjectName = V("  ");
  f.SubjectId = "sid1";
  sqltest::LogText();
  Get(EmptyFilter(), present.get());
  Get(f, present.get());
  const std::string log = sqltest::LogText();
  const std::string want[] = {
      "sql query: " + select,
      "sql query: " +
          Statement(select + "where `subject_id` = ? and if (? = '', true , `subject_name` = ?) and `ip` = ? "
                             "and `execute_date` <= ? ",
                    {f.SubjectId, f.SubjectName, f.SubjectName, f.Ip, f.ExecuteDate}),
  };
  ExpectInOrder(log, want);
}

// Only the row with the exact ip comes back; an ip with no rows gives an empty list, not an error.
TEST_F(ActionModelTest, GetActionsByIp) {
  Insert(Numbered(1));
  Insert(Numbered(2));
  auto rows = model_->GetActionsByIp(ctx_, "10.0.0.2");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0], Numbered(2));
  auto none = model_->GetActionsByIp(ctx_, "10.9.9.9");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

// A port used to build connections that these tests expect to fail.
int ClosedPort() {
  return platform::testing::UnusedLoopbackPort();
}

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// GetActions prints four lines: the SubjectType filter and the ExecuteDate filter as "{text
// valid}", then "<nil>" or the error text, then the row count. Both rows are dated before 2030, so
// the count is 2.
TEST_F(ActionModelTest, GetActionsPrintsFilterOutcomeAndCount) {
  Insert(Numbered(1));
  Insert(Numbered(2));
  Action f = EmptyFilter();
  f.ExecuteDate = V("2030-01-01");
  std::string out;
  {
    sqltest::CapturedOutput capture;
    ASSERT_TRUE(model_->GetActions(ctx_, f).ok());
    out = capture.Finish();
  }
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"{ true}", "{2030-01-01 true}", "<nil>", "2"}));

  auto down =
      NewActionModel(std::make_shared<sql::SqlConn>("root@tcp(127.0.0.1:" + std::to_string(ClosedPort()) + ")/action"));
  f = EmptyFilter();
  f.SubjectType = V("x");
  // A NULL filter prints as "{ false}"; the failed call prints the error text and a count of 0.
  f.ExecuteDate = kNull;
  platform::Error err;
  {
    sqltest::CapturedOutput capture;
    err = down->GetActions(ctx_, f).error();
    out = capture.Finish();
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"{x true}", "{ false}", platform::ErrorText(err), "0"}));
}

// The rows handed to a visitor are those GetActions collects, in the same
// order, with the same lines printed around the statement.
TEST_F(ActionModelTest, VisitedRowsAreTheCollectedRows) {
  // The embedded NUL only survives if the views keep their length, so the copies below must be
  // taken from the view's size.
  static const char kHostile[] = "a'b\"c\\d\0e\n<&>";
  Insert(Action{"odd", "s", V(std::string(kHostile, sizeof kHostile - 1)), kNull, V(""), kNull, kNull, "o", kNull,
                kNull, kNull, kNull});
  for (int i = 1; i <= 3; ++i) Insert(Numbered(i));
  // Copies a view into an owning value during the visit, because the views end when the visit
  // returns.
  const auto owned = [](const NullStringView& n) { return NullString{std::string(n.String), n.Valid}; };
  Action by_ip = EmptyFilter();
  by_ip.Ip = V("10.0.0.2");
  for (const Action& f : {EmptyFilter(), by_ip}) {
    std::string collected_out, visited_out;
    Result<std::vector<Action>> collected = std::vector<Action>{};
    {
      sqltest::CapturedOutput capture;
      collected = model_->GetActions(ctx_, f);
      collected_out = capture.Finish();
    }
    ASSERT_TRUE(collected.ok()) << platform::ErrorText(collected.error());
    std::vector<Action> visited;
    Result<size_t> count = size_t{0};
    {
      sqltest::CapturedOutput capture;
      count = model_->VisitActions(ctx_, f, [&](const ActionView& r) {
        visited.push_back(Action{std::string(r.Id), std::string(r.SubjectId), owned(r.SubjectName),
                                 owned(r.SubjectDescription), owned(r.SubjectType), owned(r.Ip), owned(r.SubjectAction),
                                 std::string(r.ObjectId), owned(r.ObjectName), owned(r.ObjectDescription),
                                 owned(r.RequestUrl), owned(r.ExecuteDate)});
      });
      visited_out = capture.Finish();
    }
    ASSERT_TRUE(count.ok()) << platform::ErrorText(count.error());
    // The returned count equals the number of visits.
    EXPECT_EQ(count.value(), visited.size());
    EXPECT_EQ(visited, collected.value());
    EXPECT_EQ(visited_out, collected_out);
  }

  auto down =
      NewActionModel(std::make_shared<sql::SqlConn>("root@tcp(127.0.0.1:" + std::to_string(ClosedPort()) + ")/action"));
  bool called = false;
  std::string out;
  platform::Error err;
  {
    sqltest::CapturedOutput capture;
    // When the connection fails, the visitor is never called, and the printed lines have the same
    // form as a failed GetActions.
    err = down->VisitActions(ctx_, EmptyFilter(), [&](const ActionView&) { called = true; }).error();
    out = capture.Finish();
  }
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"{ true}", "{ true}", platform::ErrorText(err), "0"}));
}

// The operator's row bound holds for both ways of reading a list: at the
// bound every row comes back, past it the store fails with the SQL
// facility's error after printing how many rows it had read.
TEST_F(ActionModelTest, RowBoundRefusesListsLongerThanIt) {
  // With 3 rows: a bound of 3 returns all of them; a bound of 2 is refused; a bound of 1 with an
  // ip filter that matches one row is allowed, since reaching the bound is not passing it.
  for (int i = 1; i <= 3; ++i) Insert(Numbered(i));
  Action by_ip = EmptyFilter();
  by_ip.Ip = V("10.0.0.2");
  struct Case {
    size_t bound;
    Action filter;
    size_t rows;  // rows returned; 0 with refused
    bool refused;
  };
  const Case cases[] = {{3, EmptyFilter(), 3, false}, {2, EmptyFilter(), 0, true}, {1, by_ip, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    auto bounded = NewActionModel(conn_, ActionModelOptions{.max_rows = c.bound});
    std::string got_out, visit_out;
    Result<std::vector<Action>> got = std::vector<Action>{};
    size_t visited = 0;
    Result<size_t> count = size_t{0};
    {
      sqltest::CapturedOutput capture;
      got = bounded->GetActions(ctx_, c.filter);
      got_out = capture.Finish();
    }
    {
      sqltest::CapturedOutput capture;
      count = bounded->VisitActions(ctx_, c.filter, [&](const ActionView&) { ++visited; });
      visit_out = capture.Finish();
    }
    for (const platform::Error& err : {got.error(), count.error()}) {
      // The row bound error is looked for anywhere in the error chain, and it carries the bound it
      // enforced.
      auto too_many = platform::FindInChain<sql::TooManyRowsError>(err);
      EXPECT_EQ(too_many != nullptr, c.refused) << platform::ErrorText(err);
      if (too_many) {
        EXPECT_EQ(too_many->Limit(), c.bound);
      }
    }
    if (!c.refused) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value().size(), c.rows);
      EXPECT_EQ(count.value(), c.rows);
    }
    // When refused, the visitor has already received as many rows as the bound before the call
    // fails.
    EXPECT_EQ(visited, c.refused ? c.bound : c.rows);
    const std::string outcome = c.refused ? platform::ErrorText(got.error()) : "<nil>";
    // The printed count is the number of rows read: the bound when refused, otherwise the number
    // returned.
    const std::string read = std::to_string(c.refused ? c.bound : c.rows);
    EXPECT_EQ(Lines(got_out), (std::vector<std::string>{"{ true}", "{ true}", outcome, read}));
    // Both ways of reading print the same lines.
    EXPECT_EQ(visit_out, got_out);
  }
}

}  // namespace
}  // namespace model
