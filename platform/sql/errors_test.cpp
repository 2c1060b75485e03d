#include "platform/sql/errors.h"

#include <gtest/gtest.h>

namespace platform::sql {
namespace {

TEST(EndsSessionTest, OnlyErrorsThatLoseTheSessionCloseTheConnection) {
  struct Case {
    unsigned number;
    const char* sqlstate;
    bool ends;
  };
  const Case cases[] = {
      {2013, "HY000", true},   // lost connection during a query
      {2006, "HY000", true},   // server has gone away
      {1047, "08S01", true},   // cluster node not ready for statements
      {1053, "08S01", true},   // server shutdown in progress
      {1927, "70100", true},   // connection killed
      {4031, "HY000", true},   // disconnected for inactivity
      {1152, "08S01", true},   // aborted connection
      {1158, "08S01", true},   // network read error: judged by its state class
      {1317, "70100", false},  // only the query was interrupted
      {1062, "23000", false},  // duplicate key
      {1064, "42000", false},  // syntax error
      {1213, "40001", false},  // deadlock: the transaction, not the session
      {1205, "HY000", false},  // lock wait time-out
      {1146, "42S02", false},  // no such table
      {1040, "", false},       // without a state, only the number decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsSession(c.number, c.sqlstate), c.ends) << c.number << " " << c.sqlstate;
  }
}

}  // namespace
}  // namespace platform::sql
