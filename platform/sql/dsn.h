#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

// Data-source strings in the MySQL driver form
// "user:password@protocol(address)/dbname?param=value&...".
namespace platform::sql {

enum class TlsMode { kOff, kOn, kSkipVerify, kPreferred };

struct DsnConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string addr;         // "host:port" or a socket path
  std::string host;         // tcp only
  unsigned port = 0;        // tcp only
  std::string dbname;
  std::string charset = "utf8mb4";
  std::string collation;
  std::chrono::milliseconds timeout{0};  // connect; 0: bounded by the context only
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  TlsMode tls = TlsMode::kOff;
  bool client_found_rows = false;
  // Unknown parameters: session system variables set on every new connection.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

// Parses a data-source string. Error texts never quote the password.
Result<DsnConfig> ParseDsn(std::string_view dsn);

// The part of a data-source string that may be logged: what follows its last
// "@", the whole string when it has none, and only the user name with its "@"
// when the "@" is the last character.
std::string DsnForLog(std::string_view dsn);

// Go duration text ("1m30s", "500ms", "1.5s", "0").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::sql
