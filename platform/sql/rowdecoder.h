#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/sql/record.h"

typedef struct st_mysql_field MYSQL_FIELD;

namespace platform::sql {

// The current row of a prepared statement's result, every column as text.
// Texts are seen where they lie in the row the library received; numbers and
// dates are converted into per-column buffers by the library's own
// conversion to text, which grow when a value does not fit.
class RowDecoder {
 public:
  static constexpr size_t kInitialColumnBuffer = 64;

  // Takes the result's columns after each execution. `fields` must stay valid
  // while rows are read. Buffers already grown are kept.
  void Bind(const MYSQL_FIELD* fields, unsigned n, size_t initial_buffer = kInitialColumnBuffer);

  // Called by the library for each column of a fetched row, `row` pointing at
  // the column's value (null for NULL), in place of copying every value into
  // result bindings. Advances `*row` past the value.
  static void ReadColumn(void* self, unsigned column, unsigned char** row);

  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  const MYSQL_FIELD* fields_ = nullptr;
  std::vector<Cell> cells_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::string> names_;
  std::vector<char> as_text_;  // per column: read in place (else converted)
};

}  // namespace platform::sql
