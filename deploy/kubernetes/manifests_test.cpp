// What can be checked of the Kubernetes manifests without a cluster: they are
// YAML with the fields the API server requires, the parts refer to each other
// by the same names and ports, and the ConfigMap's file loads in the
// service's own loader with the settings the Deployment relies on.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <set>

#include "cmd/action/api/internal/config/config.h"
#include "platform/discov/k8s.h"
#include "platform/transport/target.h"

namespace {

namespace fs = std::filesystem;

// ACTION_SOURCE_DIR must be defined when this test is compiled; every manifest is read from this
// directory.
const fs::path kDir = fs::path(ACTION_SOURCE_DIR) / "deploy" / "kubernetes";

class ManifestsTest : public testing::Test {
 protected:
  // Loads every YAML file except kustomization.yaml and records each of its documents under
  // "Kind/name"; a later object with the same key replaces the earlier one.
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(kDir)) {
      if (entry.path().extension() != ".yaml" || entry.path().filename() == "kustomization.yaml") continue;
      files_.insert(entry.path().filename().string());
      for (const YAML::Node& doc : YAML::LoadAllFromFile(entry.path().string())) {
        // A document that is not a map is a fatal failure, so SetUp stops and the test body does
        // not run.
        ASSERT_TRUE(doc.IsMap()) << entry.path();
        // Missing fields read as "", so the checks below report them instead of throwing.
        const std::string kind = doc["kind"].as<std::string>("");
        const std::string name = doc["metadata"]["name"].as<std::string>("");
        EXPECT_FALSE(doc["apiVersion"].as<std::string>("").empty()) << entry.path() << " " << kind;
        EXPECT_FALSE(kind.empty()) << entry.path();
        EXPECT_FALSE(name.empty()) << entry.path() << " " << kind;
        objects_[kind + "/" + name] = doc;
      }
    }
  }

  // Returns a null node after a nonfatal failure, so callers stop on their own ASSERT on the node.
  YAML::Node Object(const std::string& key) {
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      ADD_FAILURE() << "no " << key;
      return YAML::Node();
    }
    return it->second;
  }

  // The container port of the given name.
  static int64_t PortNamed(const YAML::Node& container, const std::string& name) {
    for (const auto& p : container["ports"]) {
      if (p["name"].as<std::string>("") == name) return p["containerPort"].as<int64_t>();
    }
    // -1 is never a valid port, so a caller's comparison against a real port, or the Service
    // test's check for a value above 0, fails as well.
    ADD_FAILURE() << "no container port " << name;
    return -1;
  }

  std::set<std::string> files_;
  // The namespace is not part of the key, so objects of the same kind and name in two namespaces
  // collide.
  std::map<std::string, YAML::Node> objects_;
};

// Both directions count: an unlisted file and a listed file that does not exist both fail. Entries
// are compared as plain file names, so a form like "./a.yaml" does not match.
TEST_F(ManifestsTest, KustomizationListsEveryManifest) {
  YAML::Node k = YAML::LoadFile((kDir / "kustomization.yaml").string());
  std::set<std::string> listed;
  for (const auto& r : k["resources"]) listed.insert(r.as<std::string>());
  EXPECT_EQ(listed, files_);
}

TEST_F(ManifestsTest, DeploymentServesTheConfigMapsConfiguration) {
  YAML::Node deploy = Object("Deployment/action-api");
  YAML::Node cm = Object("ConfigMap/action-api-config");
  ASSERT_TRUE(deploy && cm);
  const YAML::Node pod = deploy["spec"]["template"]["spec"];
  ASSERT_TRUE(pod["containers"].IsSequence());
  // Exactly one container, the one every later check reads.
  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node c = pod["containers"][0];
  EXPECT_FALSE(c["image"].as<std::string>("").empty());

  // The file the container is told to read is the ConfigMap's key, mounted.
  const auto args = c["args"].as<std::vector<std::string>>();
  // The args must be exactly "-f" and a path; for example "-f /x/a.yaml" needs a mount at /x whose
  // volume is this ConfigMap and a ConfigMap key a.yaml.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-f");
  const fs::path file = args[1];
  std::string volume;
  // When several mounts share that path, the last one wins.
  for (const auto& m : c["volumeMounts"]) {
    if (m["mountPath"].as<std::string>() == file.parent_path().string()) volume = m["name"].as<std::string>();
  }
  ASSERT_FALSE(volume.empty()) << "nothing mounted at " << file.parent_path();
  std::string source;
  for (const auto& v : pod["volumes"]) {
    if (v["name"].as<std::string>() == volume) source = v["configMap"]["name"].as<std::string>("");
  }
  EXPECT_EQ(source, cm["metadata"]["name"].as<std::string>());
  ASSERT_TRUE(cm["data"][file.filename().string()]) << "ConfigMap has no " << file.filename();

  // The ConfigMap text is loaded together with the path the container is given.
  auto loaded = config::LoadText(cm["data"][file.filename().string()].as<std::string>(), file.string());
  ASSERT_TRUE(loaded.ok()) << platform::ErrorText(loaded.error());
  const config::Config& conf = loaded.value();

  // The ports the manifests name are the ones the configuration opens.
  EXPECT_EQ(PortNamed(c, "http"), conf.Rest.Port);
  EXPECT_EQ(PortNamed(c, "metrics"), conf.Rest.Service.Prometheus.Port);
  const platform::DevServerConf& dev = conf.Rest.Service.DevServer;
  EXPECT_TRUE(dev.Enabled);
  EXPECT_EQ(PortNamed(c, "diag"), dev.Port);
  // Annotations are strings, so the port is compared as its decimal text.
  EXPECT_EQ(deploy["spec"]["template"]["metadata"]["annotations"]["prometheus.io/port"].as<std::string>(),
            std::to_string(conf.Rest.Service.Prometheus.Port));
  EXPECT_EQ(deploy["spec"]["template"]["metadata"]["annotations"]["prometheus.io/path"].as<std::string>(),
            conf.Rest.Service.Prometheus.Path);
  // The service must be configured with IndexedFilters on.
  EXPECT_TRUE(conf.Mysql.IndexedFilters);
  // Listening on the pod's address, not loopback: probes and scrapes come from outside.
  EXPECT_EQ(conf.Rest.Host, "0.0.0.0");
  EXPECT_EQ(conf.Rest.Service.Prometheus.Host, "0.0.0.0");
  EXPECT_EQ(dev.Host, "0.0.0.0");

  // Both probes must use httpGet on the named port "diag" and the dev server's health path.
  for (const char* probe : {"readinessProbe", "livenessProbe"}) {
    SCOPED_TRACE(probe);
    ASSERT_TRUE(c[probe]["httpGet"]);
    EXPECT_EQ(c[probe]["httpGet"]["path"].as<std::string>(), dev.HealthPath);
    EXPECT_EQ(c[probe]["httpGet"]["port"].as<std::string>(), "diag");
  }

  // SIGTERM drains and the process ends itself 5.5 s later at the latest;
  // the kubelet must not kill it before.
  EXPECT_GT(pod["terminationGracePeriodSeconds"].as<double>(), 5.5);

  // CPU and memory requests and a memory limit must be set; their values are not checked.
  const YAML::Node requests = c["resources"]["requests"];
  EXPECT_FALSE(requests["cpu"].as<std::string>("").empty());
  EXPECT_FALSE(requests["memory"].as<std::string>("").empty());
  EXPECT_FALSE(c["resources"]["limits"]["memory"].as<std::string>("").empty());

  // runAsNonRoot and the booleans below default to the failing value, so a missing field fails
  // too.
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>(false));
  EXPECT_GT(pod["securityContext"]["runAsUser"].as<int64_t>(0), 0);
  EXPECT_TRUE(c["securityContext"]["readOnlyRootFilesystem"].as<bool>(false));
  EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>(true));
  // Only the first entry of the drop list is checked.
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"][0].as<std::string>(""), "ALL");
  // With a read-only root, dumps and profiles need a writable TMPDIR.
  std::string tmpdir;
  // If several entries set TMPDIR, the last one counts; with none, the path stays empty and no
  // mount can match it.
  for (const auto& e : c["env"]) {
    if (e["name"].as<std::string>() == "TMPDIR") tmpdir = e["value"].as<std::string>();
  }
  bool writable = false;
  for (const auto& m : c["volumeMounts"]) {
    // A mount counts as writable unless readOnly is set to true.
    writable |= m["mountPath"].as<std::string>() == tmpdir && !m["readOnly"].as<bool>(false);
  }
  EXPECT_TRUE(writable) << "TMPDIR " << tmpdir;
}

// Every label in the Deployment's selector and in the Service's selector must appear on the pod
// template with the same value; the pod may carry extra labels.
TEST_F(ManifestsTest, ServiceAndSelectorsMatchThePods) {
  YAML::Node deploy = Object("Deployment/action-api");
  YAML::Node svc = Object("Service/action-api");
  ASSERT_TRUE(deploy && svc);
  const YAML::Node labels = deploy["spec"]["template"]["metadata"]["labels"];
  for (const YAML::Node& selector : {deploy["spec"]["selector"]["matchLabels"], svc["spec"]["selector"]}) {
    ASSERT_TRUE(selector.IsMap());
    for (const auto& kv : selector) {
      EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(""), kv.second.as<std::string>());
    }
  }
  const YAML::Node c = deploy["spec"]["template"]["spec"]["containers"][0];
  // targetPort is read as text, so each Service port must name a container port; a number there
  // finds nothing, and the -1 fails the check.
  for (const auto& p : svc["spec"]["ports"]) {
    EXPECT_GT(PortNamed(c, p["targetPort"].as<std::string>()), 0);
  }
  // Both objects must set metadata.namespace; as<std::string>() throws when it is missing, which
  // also fails the test.
  EXPECT_EQ(svc["metadata"]["namespace"].as<std::string>(), deploy["metadata"]["namespace"].as<std::string>());
}

TEST_F(ManifestsTest, ActionPeersComeFromTheKubernetesApiWithRightsToReadThem) {
  YAML::Node deploy = Object("Deployment/action-api");
  YAML::Node cm = Object("ConfigMap/action-api-config");
  ASSERT_TRUE(deploy && cm);
  // The key read here is action-api.yaml, whatever the Deployment's args name.
  auto loaded = config::LoadText(cm["data"]["action-api.yaml"].as<std::string>(), "action-api.yaml");
  ASSERT_TRUE(loaded.ok()) << platform::ErrorText(loaded.error());
  const platform::RpcClientConf& rpc = loaded.value().ActionRpc;
  // A fixed list would take precedence over the target.
  EXPECT_TRUE(rpc.Endpoints.empty());
  const platform::rpc::ParsedTarget parsed = platform::rpc::ParseTarget(rpc.Target);
  // The target must use the k8s scheme and parse as a Service target, whose namespace is checked
  // against the RBAC objects below.
  EXPECT_EQ(parsed.scheme, "k8s");
  auto target = platform::discov::k8s::ParseServiceTarget(parsed);
  ASSERT_TRUE(target.ok()) << platform::ErrorText(target.error());

  // The pod's service account may watch that Service's endpoints.
  const std::string account = deploy["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>("");
  const std::string ns = deploy["metadata"]["namespace"].as<std::string>();
  // The Deployment's service account must exist as an object.
  EXPECT_TRUE(Object("ServiceAccount/" + account));
  bool allowed = false;
  // A rule allows access only through a RoleBinding that names this account and namespace among
  // its subjects, lives in the target's namespace, and refers to a Role in that namespace.
  for (const auto& [key, binding] : objects_) {
    if (binding["kind"].as<std::string>() != "RoleBinding") continue;
    bool ours = false;
    for (const auto& s : binding["subjects"]) {
      ours |= s["kind"].as<std::string>() == "ServiceAccount" && s["name"].as<std::string>() == account &&
              s["namespace"].as<std::string>() == ns;
    }
    if (!ours || binding["metadata"]["namespace"].as<std::string>() != target.value().ns) continue;
    // The Role is looked up by name only, so a binding of ours to a Role that is not defined adds
    // a failure.
    YAML::Node role = Object("Role/" + binding["roleRef"]["name"].as<std::string>());
    if (!role || role["metadata"]["namespace"].as<std::string>() != target.value().ns) continue;
    for (const auto& rule : role["rules"]) {
      const auto resources = rule["resources"].as<std::vector<std::string>>();
      const auto verbs = rule["verbs"].as<std::vector<std::string>>();
      const std::set<std::string> v(verbs.begin(), verbs.end());
      // One rule must list endpoints and grant both get and watch; a rule that grants them only
      // together with other resources counts too.
      allowed |= std::find(resources.begin(), resources.end(), "endpoints") != resources.end() && v.count("get") &&
                 v.count("watch");
    }
  }
  EXPECT_TRUE(allowed) << "no role lets " << ns << "/" << account << " watch endpoints in " << target.value().ns;
}

}  // namespace
