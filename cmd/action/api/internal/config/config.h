#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/conf/conf.h"
#include "platform/core/error.h"

namespace config {

struct MysqlConf {
  std::string DataSource;
  // GetActions runs a statement of the filters given, which indexes can
  // serve, instead of the one fixed statement that reads the whole table.
  bool IndexedFilters = false;
  // Rows one GET /get-actions may return; 0: no bound.
  int64_t MaxRows = 0;
};

struct CacheRedisConf {
  std::string Host;
  std::string Type = "node";
  std::string Pass;
  bool Tls = false;
  bool NonBlock = true;
  std::chrono::nanoseconds PingTimeout = std::chrono::seconds(1);
  int64_t Weight = 100;
};

struct AuthConf {
  std::string AccessSecret;
  int64_t AccessExpire = 0;
  int64_t TovuTokenExpire = 0;
};

// The service's configuration: the host section (its keys sit at the top
// level of the file), then the service's own sections.
struct Config {
  platform::RestConf Rest;
  MysqlConf Mysql;
  std::vector<CacheRedisConf> CacheRedis;
  AuthConf Auth;
  platform::RpcClientConf ActionRpc;
};

// Loads the file at `path` (YAML, TOML or JSON by extension).
platform::Result<Config> Load(const std::string& path);

// Decodes `text` as if read from a file named `path`; only the extension of
// `path` is used (e.g. ".yaml").
platform::Result<Config> LoadText(std::string_view text, std::string_view path);

}  // namespace config
