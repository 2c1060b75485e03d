#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

// The filter language of GetActionsByConditions:
//
//   conditions := "" | term { "and" term }
//   term       := field "=" value
//   field      := one of the 13 record names (id, subjectId, ..., data)
//   value      := 'text without quotes' | text without blanks or quotes
//
// "and" is matched ignoring case; blanks around "=" are allowed. Every term
// is an equality test; the values only ever become bound SQL arguments.
namespace actionpeer {

// The record fields in order: lower-camel names and their columns.
struct Column {
  std::string_view field;
  std::string_view column;
};
const std::vector<Column>& Columns();

struct Condition {
  std::string column;
  std::string value;
};

// The parsed terms, or an error naming what is wrong.
platform::Result<std::vector<Condition>> ParseConditions(std::string_view text);

}  // namespace actionpeer
