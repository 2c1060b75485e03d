/*
 * Checks ParseDsn, DsnForLog and ParseDuration against fixed strings: a full driver-form string,
 * address defaults, unknown parameters, malformed strings, logging cuts and durations. Table cases
 * run under SCOPED_TRACE, so a failure names the input string.
 */
#include "platform/sql/dsn.h"

#include <gtest/gtest.h>

namespace platform::sql {
namespace {

using std::chrono::milliseconds;

// The password holds ':' and only the first ':' splits the account. parseTime and loc are accepted
// and dropped, charset keeps the first of its list, and 1m30s becomes 90000 ms. Every key is
// known, so no session variable is left.
TEST(DsnTest, ParsesTheDriverForm) {
  auto cfg = ParseDsn(
      "app:s3cr:et@tcp(10.0.0.7:3307)/action?charset=utf8mb4,utf8&parseTime=true&loc=Local&timeout=5s&"
      "readTimeout=500ms&writeTimeout=1m30s&tls=skip-verify&clientFoundRows=true&collation=utf8mb4_bin");
  ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.error());
  const DsnConfig& c = cfg.value();
  EXPECT_EQ(c.user, "app");
  EXPECT_EQ(c.password, "s3cr:et");
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.host, "10.0.0.7");
  EXPECT_EQ(c.port, 3307u);
  EXPECT_EQ(c.dbname, "action");
  EXPECT_EQ(c.charset, "utf8mb4");
  EXPECT_EQ(c.collation, "utf8mb4_bin");
  EXPECT_EQ(c.timeout, milliseconds(5000));
  EXPECT_EQ(c.read_timeout, milliseconds(500));
  EXPECT_EQ(c.write_timeout, milliseconds(90000));
  EXPECT_EQ(c.tls, TlsMode::kSkipVerify);
  EXPECT_TRUE(c.client_found_rows);
  EXPECT_TRUE(c.session_vars.empty());
}

TEST(DsnTest, AddressesAndDefaults) {
  struct Case {
    std::string dsn, user, password, net, host, addr, db;
    unsigned port;
  };
  // The unix case keeps host empty and port 0, because NormalizeAddress returns before splitting.
  // An empty name after the slash gives an empty dbname, and "d%2Fx" decodes to "d/x".
  const Case cases[] = {
      {"/db", "", "", "tcp", "127.0.0.1", "127.0.0.1:3306", "db", 3306},
      {"u@/db", "u", "", "tcp", "127.0.0.1", "127.0.0.1:3306", "db", 3306},
      {"u:p@tcp(dbhost)/", "u", "p", "tcp", "dbhost", "dbhost", "", 3306},
      {"u:p@tcp([::1]:3310)/x", "u", "p", "tcp", "::1", "[::1]:3310", "x", 3310},
      // The last "@" before the slash ends the password; the first ":" ends the user.
      {"u:p@ss:w/rd@tcp(h:1)/d", "u", "p@ss:w/rd", "tcp", "h", "h:1", "d", 1},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d%2Fx", "u", "p", "unix", "", "/run/mysqld/mysqld.sock", "d/x", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dsn);
    auto cfg = ParseDsn(tc.dsn);
    ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.error());
    EXPECT_EQ(cfg.value().user, tc.user);
    EXPECT_EQ(cfg.value().password, tc.password);
    EXPECT_EQ(cfg.value().net, tc.net);
    EXPECT_EQ(cfg.value().host, tc.host);
    EXPECT_EQ(cfg.value().addr, tc.addr);
    EXPECT_EQ(cfg.value().port, tc.port);
    EXPECT_EQ(cfg.value().dbname, tc.db);
  }
}

TEST(DsnTest, UnknownParametersBecomeSessionVariables) {
  // Values are percent-decoded ("%2B00%3A00" becomes "+00:00") and kept in their order; "noeq" has
  // no '=' and is dropped.
  auto cfg = ParseDsn("u:p@tcp(h:1)/d?sql_mode=%27ANSI_QUOTES%27&time_zone=%2B00%3A00&autocommit=1&noeq");
  ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.error());
  using Var = std::pair<std::string, std::string>;
  EXPECT_EQ(cfg.value().session_vars,
            (std::vector<Var>{{"sql_mode", "'ANSI_QUOTES'"}, {"time_zone", "+00:00"}, {"autocommit", "1"}}));
}

TEST(DsnTest, MalformedStringsFailWithoutThePassword) {
  struct Case {
    std::string dsn, want;
  };
  // Each string must fail with a message that holds want and never the password. The
  // loc=Asia/Shanghai case fails because its '/' becomes the database separator, which leaves a
  // ')' before the end of the endpoint.
  const Case cases[] = {
      {"app:topsecret@tcp(127.0.0.1:3306)", "missing the slash"},
      {"app:topsecret@tcp(127.0.0.1:3306/db", "missing closing brace"},
      {"app:topsecret@tcp(127.0.0.1:3306)/db?loc=Asia/Shanghai", "forget to escape"},
      {"app:topsecret@tcp(127.0.0.1:notaport)/db", "invalid port"},
      {"app:topsecret@udp(127.0.0.1)/db", "unknown network"},
      {"app:topsecret@tcp(127.0.0.1)/db?timeout=5x", "invalid duration for timeout"},
      {"app:topsecret@tcp(127.0.0.1)/db?readTimeout=5", "invalid duration for readTimeout"},
      {"app:topsecret@tcp(127.0.0.1)/db?tls=maybe", "tls"},
      {"app:topsecret@tcp(127.0.0.1)/db?parseTime=yes", "invalid bool value for parseTime"},
      {"app:topsecret@tcp(127.0.0.1)/db?x%3BDROP=1", "invalid system variable name"},
      {"app:topsecret@tcp(127.0.0.1)/db?a=%zz", "invalid escape"},
      {"app:topsecret@tcp(127.0.0.1)/d%zzb", "invalid escape in the database name"},
      {"app:topsecret@tcp(127.0.0.1)/db?collation=x'", "invalid collation"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dsn);
    auto cfg = ParseDsn(tc.dsn);
    ASSERT_FALSE(cfg.ok());
    std::string text = DetailedText(cfg.error());
    EXPECT_NE(text.find(tc.want), std::string::npos) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  }
}

// The last "@" decides the cut even when the password holds one; an "@" at the very end keeps only
// the user.
TEST(DsnTest, LoggablePartFollowsTheLastAt) {
  EXPECT_EQ(DsnForLog("u:pw@tcp(h:1)/d"), "tcp(h:1)/d");
  EXPECT_EQ(DsnForLog("u:p@w@tcp(h:1)/d"), "tcp(h:1)/d");
  EXPECT_EQ(DsnForLog("tcp(h:1)/d"), "tcp(h:1)/d");
  EXPECT_EQ(DsnForLog("u:pw@"), "u@");
  EXPECT_EQ(DsnForLog("u:p@w:x@"), "u@");
  EXPECT_EQ(DsnForLog("u@"), "u@");
}

TEST(DsnTest, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    int64_t ns;
  };
  // Mixed and fractional units add up, so 1m30s is 60 s plus 30 s; the leading sign applies to the
  // whole value.
  const Case good[] = {{"0", 0},
                       {"5s", 5'000'000'000},
                       {"500ms", 500'000'000},
                       {"1m30s", 90'000'000'000},
                       {"1.5s", 1'500'000'000},
                       {"250us", 250'000},
                       {"2h", 7'200'000'000'000},
                       {"-3ns", -3}};
  for (const auto& tc : good) {
    SCOPED_TRACE(tc.text);
    auto d = ParseDuration(tc.text);
    ASSERT_TRUE(d.ok()) << ErrorText(d.error());
    EXPECT_EQ(d.value(), nanoseconds(tc.ns));
  }
  // Each fails for a different reason: empty text, a number with no unit, a unit with no number,
  // an unknown unit, a number with two dots, and a space inside the unit.
  for (const char* bad : {"", "5", "s", "1d", "1.2.3s", "5 s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
}

}  // namespace
}  // namespace platform::sql
