#include "platform/sql/errors.h"

namespace platform::sql {

Error ErrNotFound() {
  static const Error err = NewPlainError("sql: no rows in result set");
  return err;
}

Error ErrNotMatchDestination() {
  static const Error err = NewPlainError("not matching destination to scan");
  return err;
}

MysqlError::MysqlError(unsigned number, std::string sqlstate, std::string message)
    : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)), stack_(Stack::Capture(2)) {}

std::string MysqlError::Message() const {
  std::string out = "Error " + std::to_string(number_);
  if (!sqlstate_.empty()) {
    out += " (" + sqlstate_ + ")";
  }
  return out + ": " + message_;
}

unsigned MysqlErrorNumber(const Error& err) {
  auto e = FindInChain<MysqlError>(err);
  return e ? e->Number() : 0;
}

}  // namespace platform::sql
