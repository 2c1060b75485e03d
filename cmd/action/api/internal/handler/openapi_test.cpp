/*
 * Checks that the OpenAPI document and the registered routes agree. Every route that
 * RegisterHandlers adds, written as lower-case method plus path, must appear in the document's
 * paths, and no other path may. The ResponseBean schema must list success, code, msg and data in
 * that order, all of them required.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/action/api/internal/handler/routes.h"
#include "platform/core/text.h"

namespace handler {
namespace {

// Stands in for a server and keeps every route it is given, in call order.
class Recorder : public platform::http::RouteRegistry {
 public:
  void AddRoutes(std::vector<platform::http::Route> r) override {
    for (auto& route : r) routes.push_back(std::move(route));
  }
  std::vector<platform::http::Route> routes;
};

// "/from/:name" is written "/from/{name}" in the document.
std::string DocPath(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':') {
      // For "/from/:name", i is 6 at the colon and no later slash gives end 11, so substr(7, 4)
      // yields "name" and the output gets "{name}".
      size_t end = path.find('/', i);
      if (end == std::string::npos) end = path.size();
      out += "{" + path.substr(i + 1, end - i - 1) + "}";
      i = end;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

TEST(OpenApiTest, DescribesEveryRouteAndTheEnvelope) {
  const YAML::Node doc = YAML::LoadFile(std::string(ACTION_SOURCE_DIR) + "/docs/openapi.yaml");
  Recorder server;
  RegisterHandlers(server, std::make_shared<svc::ServiceContext>());
  ASSERT_EQ(server.routes.size(), 8u);

  const YAML::Node paths = doc["paths"];
  ASSERT_TRUE(paths.IsMap());
  std::set<std::string> described;
  for (const auto& p : paths) {
    for (const auto& op : p.second) described.insert(op.first.as<std::string>() + " " + p.first.as<std::string>());
  }
  std::set<std::string> registered;
  // Methods are upper-case in the routes but appear as lower-case operation keys in the YAML.
  for (const auto& r : server.routes) registered.insert(platform::LowerAscii(r.method) + " " + DocPath(r.path));
  EXPECT_EQ(described, registered);

  const YAML::Node bean = doc["components"]["schemas"]["ResponseBean"];
  ASSERT_TRUE(bean.IsMap());
  std::vector<std::string> keys;
  for (const auto& prop : bean["properties"]) keys.push_back(prop.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "code", "msg", "data"}));
  EXPECT_EQ(bean["required"].as<std::vector<std::string>>(), keys);
}

}  // namespace
}  // namespace handler
