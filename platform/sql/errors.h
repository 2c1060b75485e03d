#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::sql {

// "sql: no rows in result set": one value, compared by identity.
Error ErrNotFound();

// "not matching destination to scan": the result has fewer columns than the
// destination has fields.
Error ErrNotMatchDestination();

// A rows query stopped reading because its result holds more rows than the
// caller allows: "sql: more than %d rows in result set".
class TooManyRowsError : public ErrorBase {
 public:
  explicit TooManyRowsError(size_t limit) : limit_(limit) {}
  // Inline, so that the type is known to code that only reads it.
  std::string Message() const override { return "sql: more than " + std::to_string(limit_) + " rows in result set"; }
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
};

// An error reported by the database or by the client library, with its
// number (1xxx: server, 2xxx: client) and SQL state.
class MysqlError : public ErrorBase {
 public:
  MysqlError(unsigned number, std::string sqlstate, std::string message);
  std::string Message() const override;
  std::string StackTrace() const override { return stack_.Format(); }
  unsigned Number() const { return number_; }
  const std::string& SqlState() const { return sqlstate_; }
  const std::string& Text() const { return message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
  Stack stack_;
};

// The error number of a MysqlError along err's cause chain, or 0.
unsigned MysqlErrorNumber(const Error& err);

// Whether an error means that the session it came from will not be served
// again, so its connection must be closed rather than lent again: the client
// lost the connection (2xxx), the SQL state is of the connection-exception
// class (08), or the server is shutting down, killed or dropped the session,
// or (a cluster node cut off from its cluster) refuses every statement while
// keeping the connection open.
bool EndsSession(unsigned number, std::string_view sqlstate);

constexpr unsigned kErDupEntry = 1062;

}  // namespace platform::sql
