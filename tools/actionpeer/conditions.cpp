/*
 * Turns the condition text of GetActionsByConditions into pairs of column and value. A Scanner
 * walks the string_view with one cursor that only moves forward. ParseConditions reads a field
 * word, "=" and a value for each term, requires "and" between terms, and puts the cursor offset
 * into its errors. Field names are looked up in the fixed Columns() table and replaced by its
 * column names, so the column names in the output come only from that table.
 */
#include "tools/actionpeer/conditions.h"

#include <cctype>

#include "platform/core/text.h"

namespace actionpeer {
namespace {

// Only these four characters count as blanks; any other character, such as a form feed, belongs to
// a value.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// s_ is a view, so the parsed text must outlive the Scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t Pos() const { return pos_; }

  // Reads letters only, as isalpha judges them in the current locale. It stops at digits and '_',
  // and returns an empty view when the cursor is not on a letter.
  std::string_view Word() {
    size_t start = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A quoted value runs to the next quote with no escape, so it can hold blanks and "and" but
  // never a quote. An unquoted value ends at a blank or a quote, and a quote directly after it is
  // refused. For example, "a'b'" fails at the quote's offset. An unterminated quote reports the
  // offset of the opening quote: "ip='x" reports 3.
  platform::Result<std::string> Value() {
    if (Take('\'')) {
      size_t close = s_.find('\'', pos_);
      if (close == std::string_view::npos) {
        return platform::NewPlainError("unterminated quoted value at offset " + std::to_string(pos_ - 1));
      }
      std::string v(s_.substr(pos_, close - pos_));
      pos_ = close + 1;
      return v;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && !IsBlank(s_[pos_]) && s_[pos_] != '\'') {
      ++pos_;
    }
    if (pos_ == start) {
      return platform::NewPlainError("missing value at offset " + std::to_string(start));
    }
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      return platform::NewPlainError("unexpected quote at offset " + std::to_string(pos_));
    }
    return std::string(s_.substr(start, pos_ - start));
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// This order is the index order of Record: the service reads r[0] as id and r[12] as data.
const std::vector<Column>& Columns() {
  static const std::vector<Column> kColumns = {
      {"id", "id"},
      {"subjectId", "subject_id"},
      {"subjectName", "subject_name"},
      {"subjectDescription", "subject_description"},
      {"subjectType", "subject_type"},
      {"ip", "ip"},
      {"subjectAction", "subject_action"},
      {"objectId", "object_id"},
      {"objectName", "object_name"},
      {"objectDescription", "object_description"},
      {"requestUrl", "request_url"},
      {"executeDate", "execute_date"},
      {"data", "data"},
  };
  return kColumns;
}

platform::Result<std::vector<Condition>> ParseConditions(std::string_view text) {
  std::vector<Condition> out;
  Scanner sc(text);
  sc.SkipBlanks();
  while (!sc.AtEnd()) {
    // From the second term on, the word before each term must be "and" in any letter case. at is
    // taken before Word moves the cursor, so the error points where the word began.
    if (!out.empty()) {
      size_t at = sc.Pos();
      if (!platform::EqualFold(sc.Word(), "and")) {
        return platform::NewPlainError("expected \"and\" at offset " + std::to_string(at));
      }
      sc.SkipBlanks();
    }
    size_t at = sc.Pos();
    std::string_view field = sc.Word();
    const Column* col = nullptr;
    // Field matching is exact and case-sensitive, unlike "and", so "subjectname" is an unknown
    // field.
    for (const auto& c : Columns()) {
      if (c.field == field) {
        col = &c;
      }
    }
    if (col == nullptr) {
      return platform::NewPlainError("unknown field \"" + std::string(field) + "\" at offset " + std::to_string(at));
    }
    sc.SkipBlanks();
    if (!sc.Take('=')) {
      return platform::NewPlainError("expected \"=\" after " + std::string(field));
    }
    sc.SkipBlanks();
    auto value = sc.Value();
    if (!value.ok()) {
      return value.error();
    }
    // The condition stores the table's column name, never the field text from the input.
    out.push_back(Condition{std::string(col->column), std::move(value.value())});
    sc.SkipBlanks();
  }
  return out;
}

}  // namespace actionpeer
