/*
 * Defines the package's shared error values and formats server and client errors with their number
 * and SQL state. It also sorts error numbers by whether the session they came from survives, so
 * that a connection can be closed rather than lent again.
 */
#include "platform/sql/errors.h"

namespace platform::sql {

Error ErrNotFound() {
  // Built once on first call and then returned each time, so callers can compare against it by
  // identity.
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
  // For number 1062 and state 23000 this gives "Error 1062 (23000): <text>"; with no state, the
  // parenthesis is left out.
  std::string out = "Error " + std::to_string(number_);
  if (!sqlstate_.empty()) {
    out += " (" + sqlstate_ + ")";
  }
  return out + ": " + message_;
}

unsigned MysqlErrorNumber(const Error& err) {
  auto e = FindInChain<MysqlError>(err);
  // 0 when no MysqlError is found along the chain.
  return e ? e->Number() : 0;
}

bool EndsSession(unsigned number, std::string_view sqlstate) {
  constexpr unsigned kNodeNotReady = 1047;  // also "unknown command" on a lone server
  constexpr unsigned kServerShutdown = 1053;
  constexpr unsigned kAbortingConnection = 1152;
  constexpr unsigned kNewAbortingConnection = 1184;
  constexpr unsigned kConnectionKilled = 1927;
  constexpr unsigned kInteractionTimeout = 4031;
  // The whole 2xxx range is decided here, before the state is looked at; 2013 and 2006 both end
  // the session.
  if (number >= 2000 && number < 3000) {
    return true;
  }
  switch (number) {
    case kNodeNotReady:
    case kServerShutdown:
    case kAbortingConnection:
    case kNewAbortingConnection:
    case kConnectionKilled:
    case kInteractionTimeout:
      return true;
    default:
      // Any other number falls to the state class: 1158 with 08S01 ends the session, 1317 with
      // 70100 does not, and an empty state never matches.
      return sqlstate.starts_with("08");
  }
}

}  // namespace platform::sql
