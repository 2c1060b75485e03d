/*
 * Describes the service's configuration as a schema of records with named fields, each carrying
 * its requirement, default, allowed options or range, and decodes files or text against it. The
 * schema is built once, on first use, and shared by Load and LoadText, which differ only in
 * whether the text comes from a path or from the caller.
 */
#include "cmd/action/api/internal/config/config.h"

#include <limits>

#include "platform/config/decode.h"
#include "platform/config/hostconf.h"

namespace config {
namespace {

namespace pc = platform::config;

std::shared_ptr<const pc::Schema> ConfigSchema() {
  // MaxRows defaults to 0, and any negative value is rejected with a range error.
  auto mysql =
      pc::Record<MysqlConf>()
          .Field("DataSource", &MysqlConf::DataSource)
          .Field("IndexedFilters", &MysqlConf::IndexedFilters, pc::Optional())
          .Field("MaxRows", &MysqlConf::MaxRows, pc::Default("0").In(pc::Range{0, std::numeric_limits<int64_t>::max()}))
          .Build();
  using R = CacheRedisConf;
  // Type defaults to node and accepts only node or cluster; a PingTimeout given as text is decoded
  // as a duration.
  auto redis = pc::Record<R>()
                   .Field("Host", &R::Host)
                   .Field("Type", &R::Type, pc::Default("node").Options({"node", "cluster"}))
                   .Field("Pass", &R::Pass, pc::Optional())
                   .Field("Tls", &R::Tls, pc::Optional())
                   .Field("NonBlock", &R::NonBlock, pc::Default("true"))
                   .Field("PingTimeout", &R::PingTimeout, pc::Default("1s"))
                   .Field("Weight", &R::Weight, pc::Default("100"))
                   .Build();
  auto auth = pc::Record<AuthConf>()
                  .Field("AccessSecret", &AuthConf::AccessSecret)
                  .Field("AccessExpire", &AuthConf::AccessExpire)
                  .Field("TovuTokenExpire", &AuthConf::TovuTokenExpire)
                  .Build();
  // The host's REST keys are embedded at the top level of the file rather than under a section
  // name.
  return pc::Record<Config>()
      .Embed("RestConf", &Config::Rest, pc::RestConfSchema())
      .Section("Mysql", &Config::Mysql, mysql)
      .SectionList("CacheRedis", &Config::CacheRedis, redis)
      .Section("Auth", &Config::Auth, auth)
      .Section("ActionRpc", &Config::ActionRpc, pc::RpcClientConfSchema())
      .Build();
}

const pc::Schema& Schema() {
  static const auto schema = ConfigSchema();
  return *schema;
}

}  // namespace

platform::Result<Config> Load(const std::string& path) {
  return pc::LoadFile<Config>(path, Schema());
}

platform::Result<Config> LoadText(std::string_view text, std::string_view path) {
  return pc::LoadText<Config>(text, path, Schema());
}

}  // namespace config
