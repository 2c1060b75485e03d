/*
 * Implements the generated store for the action table: the constructor builds every SQL text once
 * from the column list, and each method binds a row's fields as positional arguments in the order
 * of the statement's placeholders. ActionRecord fixes the column order, which the argument arrays
 * and the positional unpacking in ActionViews both rely on. Filtered queries go through
 * BuildFiltered, either as the fixed statement with each filter passed twice or as a text built
 * per call with only the needed clauses, and Filtered prints the filter and the outcome around the
 * query. Not-found errors of the SQL layer are returned as the model's own ErrNotFound.
 */
#include "model/actionmodel_gen.h"

#include <algorithm>
#include <array>

#include "model/vars.h"
#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/sql/sqlconn.h"

namespace model {
namespace {

namespace sql = platform::sql;

// Built once on first use; the order of the fields is the order of the selected columns and of
// Insert's arguments.
const sql::Record<Action>& ActionRecord() {
  static const sql::Record<Action> type = sql::Record<Action>()
                                              .Field<&Action::Id>("id")
                                              .Field<&Action::SubjectId>("subject_id")
                                              .Field<&Action::SubjectName>("subject_name")
                                              .Field<&Action::SubjectDescription>("subject_description")
                                              .Field<&Action::SubjectType>("subject_type")
                                              .Field<&Action::Ip>("ip")
                                              .Field<&Action::SubjectAction>("subject_action")
                                              .Field<&Action::ObjectId>("object_id")
                                              .Field<&Action::ObjectName>("object_name")
                                              .Field<&Action::ObjectDescription>("object_description")
                                              .Field<&Action::RequestUrl>("request_url")
                                              .Field<&Action::ExecuteDate>("execute_date");
  return type;
}

// The same columns read as views, for rows that are only passed on.
const sql::Record<ActionView>& ActionViewRecord() {
  // Must name the same columns in the same order as ActionRecord, since ActionViews reports these
  // columns and unpacks rows by position.
  static const sql::Record<ActionView> type = sql::Record<ActionView>()
                                                  .Field<&ActionView::Id>("id")
                                                  .Field<&ActionView::SubjectId>("subject_id")
                                                  .Field<&ActionView::SubjectName>("subject_name")
                                                  .Field<&ActionView::SubjectDescription>("subject_description")
                                                  .Field<&ActionView::SubjectType>("subject_type")
                                                  .Field<&ActionView::Ip>("ip")
                                                  .Field<&ActionView::SubjectAction>("subject_action")
                                                  .Field<&ActionView::ObjectId>("object_id")
                                                  .Field<&ActionView::ObjectName>("object_name")
                                                  .Field<&ActionView::ObjectDescription>("object_description")
                                                  .Field<&ActionView::RequestUrl>("request_url")
                                                  .Field<&ActionView::ExecuteDate>("execute_date");
  return type;
}

// Columns the database fills in itself; never written by the store.
constexpr std::array<std::string_view, 6> kAutoSet = {"`create_at`", "`create_time`", "`created_at`",
                                                      "`update_at`", "`update_time`", "`updated_at`"};

// Names are compared with their backquotes, the form FieldNames produces.
bool IsAutoSet(const std::string& name) {
  return std::find(kAutoSet.begin(), kAutoSet.end(), name) != kAutoSet.end();
}

std::vector<std::string> FieldNames() {
  std::vector<std::string> names;
  for (const auto& column : ActionRecord().Columns()) {
    names.push_back("`" + column + "`");
  }
  return names;
}

// The separator goes only between kept names; a null skip keeps all of them. For example
// {"`id`","`ip`"} with "=?," and IsIdOrAutoSet yields "`ip`".
std::string Join(const std::vector<std::string>& names, std::string_view sep, bool (*skip)(const std::string&)) {
  std::string out;
  for (const auto& n : names) {
    if (skip && skip(n)) {
      continue;
    }
    if (!out.empty()) {
      out += sep;
    }
    out += n;
  }
  return out;
}

bool IsIdOrAutoSet(const std::string& name) {
  return name == "`id`" || IsAutoSet(name);
}

// Replaces each "%s" in turn by the next value; once the values run out, further "%s" stay as
// written. Format("select %s from %s", {"a,b", "`action`"}) gives "select a,b from `action`".
std::string Format(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// "{text valid}", the way a nullable value prints. The text is a client's
// and standard output may carry log entries too: it stays on its line.
std::string NullText(const NullString& n) {
  // For example a valid "x" prints as "{x true}".
  return "{" + platform::LineSafe(n.String) + (n.Valid ? " true}" : " false}");
}

// The filtered columns in the order of the fixed statement's clauses, with
// their comparison: equality, and at-or-before for the execute date.
constexpr std::array<std::string_view, 12> kFilterClauses = {"`id` = ?",
                                                             "`subject_id` = ?",
                                                             "`subject_name` = ?",
                                                             "`subject_description` = ?",
                                                             "`subject_type` = ?",
                                                             "`subject_action` = ?",
                                                             "`object_id` = ?",
                                                             "`object_name` = ?",
                                                             "`object_description` = ?",
                                                             "`ip` = ?",
                                                             "`request_url` = ?",
                                                             "`execute_date` <= ?"};

// Queues the texts as consecutive lines in one piece, so the lines of one
// step stay together.
void PrintLines(std::initializer_list<std::string_view> texts) {
  // Every text, the last one included, ends with a newline, and the whole block goes to a single
  // Print call.
  std::string lines;
  for (std::string_view t : texts) {
    lines.append(t);
    lines.push_back('\n');
  }
  platform::logx::Print(lines);
}

}  // namespace

// These globals are initialised in the order they appear in this file, so actionFieldNames is
// ready before the three joins that read it.
const std::vector<std::string> actionFieldNames = FieldNames();
const std::string actionRows = Join(actionFieldNames, ",", nullptr);
// None of the twelve columns is in kAutoSet, so this lists all twelve, matching the twelve
// placeholders of insert_.
const std::string actionRowsExpectAutoSet = Join(actionFieldNames, ",", IsAutoSet);
// Every column but id, each followed by "=?":
// "`subject_id`=?,`subject_name`=?,...,`execute_date`=?".
const std::string actionRowsWithPlaceHolder = Join(actionFieldNames, "=?,", IsIdOrAutoSet) + "=?";

defaultActionModel::defaultActionModel(std::shared_ptr<platform::sql::SqlConn> conn, std::string table,
                                       ActionModelOptions opts)
    : conn_(std::move(conn)), table_(std::move(table)), opts_(opts) {
  select_from_ = Format("select %s from %s", {actionRows, table_});
  by_ip_ = Format("select %s from %s where `ip` = ? ", {actionRows, table_});
  // Each clause reads "if (? = '', true , comparison)", so an empty argument turns the clause
  // true; every filter value is therefore bound twice, in the order of kFilterClauses.
  filtered_ = Format(
      "select %s from %s where if (? = '', true , `id` = ?) and if (? = '', true , `subject_id` = ?) and "
      "if (? = '', true , `subject_name` = ?) and if (? = '', true , `subject_description` = ?) and "
      "if (? = '', true , `subject_type` = ?) and if (? = '', true , `subject_action` = ?) and "
      "if (? = '', true , `object_id` = ?) and if (? = '', true , `object_name` = ?) and "
      "if (? = '', true , `object_description` = ?) and if (? = '', true , `ip` = ?)and "
      "if (? = '', true , `request_url` = ?) and if (? = '', true , `execute_date` <= ?) ",
      {actionRows, table_});
  find_one_ = Format("select %s from %s where `id` = ? limit 1", {actionRows, table_});
  insert_ =
      Format("insert into %s (%s) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {table_, actionRowsExpectAutoSet});
  // id is left out of the set list and bound last for the where clause, matching Update's argument
  // order.
  update_ = Format("update %s set %s where `id` = ?", {table_, actionRowsWithPlaceHolder});
  delete_ = Format("delete from %s where `id` = ?", {table_});
}

// Only the error of the Exec result is kept; the count of affected rows is dropped.
Error defaultActionModel::Delete(const ContextPtr& ctx, const std::string& id) {
  const sql::Arg args[] = {id};
  return conn_->Exec(ctx, delete_, args).error();
}

// The row is allocated before the query and is handed back only if QueryRow succeeds.
Result<std::shared_ptr<Action>> defaultActionModel::FindOne(const ContextPtr& ctx, const std::string& id) {
  auto row = std::make_shared<Action>();
  const sql::Arg args[] = {id};
  Error err = conn_->QueryRow(ctx, *row, ActionRecord(), find_one_, args);
  if (err.ok()) {
    return row;
  }
  return err == sql::ErrNotFound() ? ErrNotFound() : err;
}

// Same query as FindOne.
Result<std::shared_ptr<Action>> defaultActionModel::FindOneById(const ContextPtr& ctx, const std::string& id) {
  return FindOne(ctx, id);
}

// A statement and its arguments, which view the filter row they came from.
struct defaultActionModel::Statement {
  // Filled only by the per-call path; the fixed path leaves it empty.
  std::string built;  // the text, when made for the call
  // Views either filtered_ or built, so a Statement must not be copied or moved after building,
  // since the copy's text would still view the original's built.
  std::string_view text;
  // Twelve clauses with at most two arguments each fill at most 24 slots; Add does not check the
  // bound, so this per-clause limit is what keeps count in range.
  std::array<sql::Arg, 2 * kFilterClauses.size()> args;
  size_t count = 0;
  void Add(const sql::Arg& a) { args[count++] = a; }
  std::span<const sql::Arg> Args() const { return {args.data(), count}; }
};

void defaultActionModel::BuildFiltered(const Action& f, Statement& st) const {
  // Listed in the order of kFilterClauses, where ip follows object_description, not in the column
  // order of ActionRecord.
  const sql::Arg filters[kFilterClauses.size()] = {f.Id,
                                                   f.SubjectId,
                                                   f.SubjectName,
                                                   f.SubjectDescription,
                                                   f.SubjectType,
                                                   f.SubjectAction,
                                                   f.ObjectId,
                                                   f.ObjectName,
                                                   f.ObjectDescription,
                                                   f.Ip,
                                                   f.RequestUrl,
                                                   f.ExecuteDate};
  // Fixed statement: the prepared text with all 24 arguments, whatever the filter holds.
  if (opts_.filter == FilterStatement::kFixed) {
    st.text = filtered_;
    for (const sql::Arg& a : filters) {
      st.Add(a);  // once for the emptiness test, once for the comparison
      st.Add(a);
    }
    return;
  }
  // Per-call statement: starts from the plain select, so a filter whose every field is valid and
  // empty gives no where clause and no arguments.
  st.built = select_from_;
  const char* joiner = " where ";
  for (size_t i = 0; i < kFilterClauses.size(); ++i) {
    const sql::Arg& a = filters[i];
    // A valid empty filter would make the fixed clause true, so leaving it out gives the same
    // rows.
    if (a.valid() && a.text().empty()) {
      continue;
    }
    st.built += joiner;
    joiner = " and ";
    // A text of blanks or punctuation may count as empty in the connection's
    // collation: its clause keeps the fixed statement's test, so that the
    // database decides as it does there. A NULL filter stays a comparison
    // that no row satisfies, as in the fixed statement.
    if (a.valid() && !sql::NeverEqualsEmpty(a.text())) {
      st.built += "if (? = '', true , ";
      st.built += kFilterClauses[i];
      st.built += ')';
      st.Add(a);
    } else {
      // Plain comparison with a single argument, for NULL filters and for texts that can never
      // equal ''.
      st.built += kFilterClauses[i];
    }
    st.Add(a);
  }
  // Ends with a space, as the fixed text does.
  st.built += ' ';
  st.text = st.built;
}

// The filtered statement of GetActions into `dest`, between its two pairs of
// printed lines; `delivered()` tells how many rows reached `dest`.
template <class Delivered>
Error defaultActionModel::Filtered(const ContextPtr& ctx, const Action& f, sql::Destination& dest,
                                   Delivered delivered) {
  Statement st;
  BuildFiltered(f, st);
  // Prints the subject type and execute date filters before the query runs.
  PrintLines({NullText(f.SubjectType), NullText(f.ExecuteDate)});
  Error err = conn_->QueryRows(ctx, dest, st.text, st.Args(), opts_.max_rows);
  // delivered() is called after QueryRows returns, so it counts the rows that reached dest even
  // when the query failed.
  PrintLines({platform::LineSafe(platform::ErrorText(err)), std::to_string(delivered())});
  if (!err.ok()) {
    return err == sql::ErrNotFound() ? ErrNotFound() : err;
  }
  return platform::OkError();
}

Result<std::vector<Action>> defaultActionModel::GetActions(const ContextPtr& ctx, const Action& f) {
  std::vector<Action> rows;
  sql::RowsInto<Action> dest(ActionRecord(), rows);
  // The count printed is the size of `rows`, which the destination appends to.
  if (Error err = Filtered(ctx, f, dest, [&] { return rows.size(); }); !err.ok()) {
    return err;
  }
  return rows;
}

namespace {

// Hands each row to a visit as views of the reader's cells. The statement
// selects the record's columns in their order, so a row is unpacked by
// position, one plain assignment a column; the general matching by name
// remains for results that differ.
class ActionViews final : public sql::Destination {
 public:
  // Keeps only a reference, so the visit must outlive this destination; in VisitActions it is the
  // caller's parameter.
  explicit ActionViews(const ActionVisit& visit) : visit_(visit) {}
  const std::vector<std::string>& Columns() const override { return ActionViewRecord().Columns(); }
  // A row set by position overwrites every field; one set by name starts
  // from an empty record.
  void Begin() override { fresh_ = true; }
  // Name-matched path: the first Set after Begin clears cur_, so columns not in the result stay
  // empty.
  bool Set(size_t index, std::string_view text, bool null) override {
    if (fresh_) {
      cur_ = ActionView{};
      fresh_ = false;
    }
    return ActionViewRecord().Set(cur_, index, text, null);
  }
  // Needs at least twelve cells in ActionViewRecord's column order; a NULL in id, subject_id or
  // object_id returns that cell's index instead of c.size().
  size_t SetRow(std::span<const sql::Cell> c) override {
    const auto nullable = [](const sql::Cell& cell) { return NullStringView{cell.text, !cell.null}; };
    // id, subject_id and object_id cannot be NULL.
    for (size_t i : {size_t{0}, size_t{1}, size_t{7}}) {
      if (c[i].null) return i;
    }
    // Clears fresh_ so that a following Set in the same row does not wipe the positional values.
    fresh_ = false;
    cur_ = ActionView{c[0].text,      c[1].text, nullable(c[2]), nullable(c[3]), nullable(c[4]),  nullable(c[5]),
                      nullable(c[6]), c[7].text, nullable(c[8]), nullable(c[9]), nullable(c[10]), nullable(c[11])};
    return c.size();
  }
  // Only committed rows are visited and counted; Discard does neither.
  void Commit() override {
    visit_(cur_);
    ++count_;
  }
  void Discard() override {}
  size_t Count() const { return count_; }

 private:
  const ActionVisit& visit_;
  ActionView cur_{};
  bool fresh_ = true;
  size_t count_ = 0;
};

}  // namespace

// The result is the number of rows handed to the visit.
Result<size_t> defaultActionModel::VisitActions(const ContextPtr& ctx, const Action& f, const ActionVisit& visit) {
  ActionViews dest(visit);
  if (Error err = Filtered(ctx, f, dest, [&] { return dest.Count(); }); !err.ok()) {
    return err;
  }
  return dest.Count();
}

// The query runs without the max_rows limit that Filtered passes.
Result<std::vector<Action>> defaultActionModel::GetActionsByIp(const ContextPtr& ctx, const std::string& ip) {
  std::vector<Action> rows;
  const sql::Arg args[] = {ip};
  if (Error err = conn_->QueryRows(ctx, rows, ActionRecord(), by_ip_, args); !err.ok()) {
    return err == sql::ErrNotFound() ? ErrNotFound() : err;
  }
  return rows;
}

// Arguments in ActionRecord's column order, the order of actionRowsExpectAutoSet in insert_.
Result<ExecResult> defaultActionModel::Insert(const ContextPtr& ctx, const Action& r) {
  const sql::Arg args[] = {r.Id,         r.SubjectId,     r.SubjectName, r.SubjectDescription, r.SubjectType,
                           r.Ip,         r.SubjectAction, r.ObjectId,    r.ObjectName,         r.ObjectDescription,
                           r.RequestUrl, r.ExecuteDate};
  auto res = conn_->Exec(ctx, insert_, args);
  if (!res.ok()) {
    return res.error();
  }
  // Copies the affected-row count and last insert id into the model's ExecResult.
  return ExecResult{res.value().rows_affected, res.value().last_insert_id};
}

Error defaultActionModel::Update(const ContextPtr& ctx, const Action& r) {
  const sql::Arg args[] = {r.SubjectId,     r.SubjectName, r.SubjectDescription, r.SubjectType,       r.Ip,
                           r.SubjectAction, r.ObjectId,    r.ObjectName,         r.ObjectDescription, r.RequestUrl,
                           r.ExecuteDate,   r.Id};
  return conn_->Exec(ctx, update_, args).error();
}

std::shared_ptr<defaultActionModel> newActionModel(std::shared_ptr<platform::sql::SqlConn> conn, std::string table,
                                                   ActionModelOptions opts) {
  return std::make_shared<defaultActionModel>(std::move(conn), std::move(table), opts);
}

}  // namespace model
