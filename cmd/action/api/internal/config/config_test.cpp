/*
 * Tests config::Load by writing YAML, TOML or JSON text into a fresh temporary directory and
 * loading it back by path. A fixed set of top-level blocks forms a file that loads; each case
 * drops some of them and appends others, then checks either the exact error text or the decoded
 * fields. The cases cover required keys, kinds of values, allowed options and ranges, file and
 * syntax errors, defaults for absent and present optional sections, case-insensitive keys with
 * converted values, inheritance of the top-level etcd key, and one record read from both TOML and
 * JSON.
 */
#include "cmd/action/api/internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace config {
namespace {

using namespace std::chrono_literals;

// The top-level blocks of a file that loads; cases drop some and add others.
const std::map<std::string, std::string> kBlocks = {
    {"Name", "Name: action-api\n"},
    {"Port", "Port: 8888\n"},
    {"Mysql", "Mysql:\n  DataSource: root:hunter2@tcp(127.0.0.1:3306)/auth\n"},
    {"CacheRedis", "CacheRedis: []\n"},
    {"Auth", "Auth:\n  AccessSecret: s3cret\n  AccessExpire: 3600\n  TovuTokenExpire: 7200\n"},
    {"ActionRpc", "ActionRpc:\n  Endpoints: [127.0.0.1:8080]\n"},
};

// Blocks come out in the map's key order (ActionRpc, Auth, CacheRedis, Mysql, Name, Port) with
// `extra` appended last; e.g. Yaml({"Port"}, "Port: true\n") gives the other five blocks and then
// the replacement Port line.
std::string Yaml(std::initializer_list<std::string> drop, const std::string& extra = "") {
  std::string out;
  for (const auto& [name, text] : kBlocks) {
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) {
      out += text;
    }
  }
  return out + extra;
}

// All blocks plus `extra`, for cases that add a key without replacing one.
std::string Yaml(const std::string& extra = "") {
  return Yaml({}, extra);
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string's own buffer must be writable;
    // a null result means no directory was made, and the test stops.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgload.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory and every file written into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Load reads it.
    std::ofstream(path) << text;
    return path;
  }

  // The name's extension chooses the decoder, so cases pick YAML, TOML or JSON through `name`
  // alone.
  platform::Result<Config> LoadAs(const std::string& name, const std::string& text) { return Load(Write(name, text)); }

  std::filesystem::path dir_;
};

// Cases are grouped by kind of failure, and each names its file so that the extension picks the
// decoder.
TEST_F(LoadTest, ErrorTexts) {
  const struct {
    std::string file;
    std::string text;
    std::string error;
  } cases[] = {
      // Presence.
      {"a.yaml", Yaml({"Name"}), "field \"Name\" is not set"},
      {"a.yaml", Yaml({"Port"}), "field \"Port\" is not set"},
      {"a.yaml", Yaml({"Mysql"}), "\"Mysql\" is not set"},
      {"a.yaml", Yaml({"Mysql"}, "Mysql: {}\n"), "field \"Mysql.DataSource\" is not set"},
      {"a.yaml", Yaml({"CacheRedis"}), "type mismatch for field \"CacheRedis\""},
      {"a.yaml", Yaml({"CacheRedis"}, "CacheRedis:\n  - Type: node\n"), "field \"CacheRedis[0].Host\" is not set"},
      {"a.yaml", Yaml({"Auth"}), "\"Auth\" is not set"},
      {"a.yaml", Yaml({"Auth"}, "Auth: {AccessSecret: s, AccessExpire: 1}\n"),
       "field \"Auth.TovuTokenExpire\" is not set"},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc:\n  Etcd: {Hosts: [h]}\n"), "field \"ActionRpc.etcd.Key\" is not set"},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc:\n  Etcd: {Key: k}\n"),
       "type mismatch for field \"ActionRpc.etcd.Hosts\""},
      {"a.yaml", Yaml("Signature: {}\n"), "type mismatch for field \"signature.PrivateKeys\""},
      {"a.yaml", Yaml("Signature: {PrivateKeys: [{KeyFile: k}]}\n"),
       "field \"signature.PrivateKeys[0].Fingerprint\" is not set"},
      // Kinds of value.
      {"a.yaml", Yaml("Telemetry:\n"), "type mismatch for field \"telemetry\""},
      {"a.yaml", Yaml({"Mysql"}, "Mysql: dsn\n"), "type mismatch for field \"Mysql\""},
      {"a.yaml", Yaml({"Port"}, "Port: \"8888\"\n"), "type mismatch for field \"Port\""},
      {"a.yaml", Yaml({"Mysql"}, "Mysql: {DataSource: d, IndexedFilters: 1}\n"),
       "type mismatch for field \"Mysql.indexedfilters\", expect \"bool\", actual \"bool\""},
      {"a.yaml", Yaml({"Mysql"}, "Mysql: {DataSource: d, IndexedFilters: \"true\"}\n"),
       "type mismatch for field \"Mysql.indexedfilters\""},
      {"a.yaml", Yaml({"Port"}, "Port: true\n"), "type mismatch for field \"Port\""},
      {"a.yaml", Yaml({"Port"}, "Port: 8888.5\n"), "parsing \"8888.5\" as int64: invalid syntax"},
      {"a.yaml", Yaml({"Port"}, "Port: 99999999999999999999\n"),
       "parsing \"99999999999999999999\" as int64: value out of range"},
      {"a.yaml", Yaml({"Name"}, "Name: 123\n"),
       "type mismatch for field \"Name\", expect \"string\", actual \"string\""},
      {"a.yaml", Yaml({"Name"}, "Name: yes\n"), "type mismatch for field \"Name\""},
      {"a.yaml", Yaml({"Name"}, "Name: [a]\n"), "type mismatch for field \"Name\""},
      {"a.yaml", Yaml("Verbose: 1\n"), "type mismatch for field \"verbose\", expect \"bool\", actual \"bool\""},
      {"a.yaml", Yaml("Verbose: \"true\"\n"), "type mismatch for field \"verbose\""},
      {"a.yaml", Yaml("Middlewares: {Gunzip: 0}\n"),
       "type mismatch for field \"Middlewares.gunzip\", expect \"bool\", actual \"bool\""},
      {"a.yaml", Yaml("Telemetry: {Sampler: \"0.5\"}\n"), "type mismatch for field \"telemetry.sampler\""},
      {"a.yaml", Yaml("Telemetry: {OtlpHeaders: abc}\n"), "type mismatch for field \"telemetry.otlpheaders\""},
      {"a.yaml", Yaml("TraceIgnorePaths: true\n"), "type mismatch for field \"traceignorepaths\""},
      {"a.yaml", Yaml("TraceIgnorePaths: [1]\n"),
       "type mismatch for field \"traceignorepaths[0]\", expect \"string\", actual \"string\""},
      {"a.yaml", Yaml("Signature: {PrivateKeys: [abc]}\n"), "type mismatch"},
      {"a.yaml", Yaml("Log: {MaxContentLength: 4294967296}\n"), "parsing \"4294967296\" as uint32: value out of range"},
      {"a.yaml", Yaml("Log: {MaxContentLength: -1}\n"), "parsing \"-1\" as uint32: value out of range"},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc: {KeepaliveTime: 10x}\n"),
       "time: unknown unit \"x\" in duration \"10x\""},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc: {KeepaliveTime: \"10\"}\n"), "time: missing unit in duration \"10\""},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc: {KeepaliveTime: 1.5}\n"), "parsing \"1.5\" as int64: invalid syntax"},
      {"a.yaml", Yaml({"CacheRedis"}, "CacheRedis: [{Host: h, PingTimeout: soon}]\n"),
       "time: invalid duration \"soon\""},
      // Allowed values and range.
      {"a.yaml", Yaml("Mode: prod\n"), "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      {"a.yaml", Yaml("Mode: PRO\n"), "error: value \"PRO\" is not defined in options \"[dev test rt pre pro]\""},
      {"a.yaml", Yaml("Log: {Level: warn}\n"),
       "error: value \"warn\" is not defined in options \"[debug info error severe]\""},
      {"a.yaml", Yaml("Telemetry: {Batcher: Jaeger}\n"),
       "error: value \"Jaeger\" is not defined in options \"[jaeger zipkin otlpgrpc otlphttp file]\""},
      {"a.yaml", Yaml({"CacheRedis"}, "CacheRedis: [{Host: h, Type: sentinel}]\n"),
       "error: value \"sentinel\" is not defined in options \"[node cluster]\""},
      {"a.yaml", Yaml("CpuThreshold: 1001\n"), "wrong number range setting"},
      {"a.yaml", Yaml("CpuThreshold: -1\n"), "wrong number range setting"},
      {"a.yaml", Yaml({"Mysql"}, "Mysql: {DataSource: d, MaxRows: -1}\n"), "wrong number range setting"},
      // Certificate pairing, also through the inherited top-level etcd.
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc:\n  Etcd: {Hosts: [h], Key: k, CertFile: c}\n"),
       "values for \"certfile\" and \"certkeyfile\" should be both provided or both not in \"ActionRpc.etcd\""},
      {"a.yaml", Yaml({"ActionRpc"}, "etcd: {Hosts: [h], Key: k, CertFile: c, CertKeyFile: k}\n"),
       "values for \"certfile\" and \"cacertfile\" should be both provided or both not in \"ActionRpc.etcd\""},
      {"a.yaml", Yaml({"ActionRpc"}, "ActionRpc:\n  Etcd: {Hosts: [h], Key: k, CACertFile: c}\n"),
       "values for \"certfile\" and \"cacertfile\" should be both provided or both not in \"ActionRpc.etcd\""},
      // JSON nulls.
      {"a.json",
       R"({"Name": "n", "Port": 1, "Host": null, "Mysql": {"DataSource": "d"}, "CacheRedis": [],
           "Auth": {"AccessSecret": "s", "AccessExpire": 1, "TovuTokenExpire": 1}})",
       "field \"host\" mustn't be nil"},
      {"a.json", R"({"Name": null})", "field \"Name\" mustn't be nil"},
      {"a.json", R"({"Name": "n", "Port": 1, "Mysql": {"DataSource": "d"}, "CacheRedis": null, "Auth": {}})",
       "field \"CacheRedis\" mustn't be nil"},
      // The first error in declaration order wins: Mode comes before Port.
      {"a.yaml", Yaml({"Port"}, "Port: abc\nMode: prod\n"),
       "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      // Syntax.
      {"a.json", "[1, 2]", "json: the top level of the document is array, not an object"},
      {"a.yaml", "", "json: the top level of the document is null, not an object"},
  };
  // Each case must fail to load and its error text must match exactly, not by prefix; ASSERT_FALSE
  // ends the whole test at the first case that loads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LoadAs(c.file, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(platform::ErrorText(r.error()), c.error);
  }
}

// Covers failures before or during parsing: an absent file, an unknown extension, and a syntax
// error in each format.
TEST_F(LoadTest, FileAndSyntaxErrors) {
  std::string missing = (dir_ / "missing.yaml").string();
  auto r = Load(missing);
  ASSERT_FALSE(r.ok());
  // A missing file fails when it is opened, and the message names the full path.
  EXPECT_EQ(platform::ErrorText(r.error()), "open " + missing + ": no such file or directory");

  // Content that would load is still refused when the extension is .conf.
  std::string conf = Write("action.conf", Yaml());
  r = Load(conf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(platform::ErrorText(r.error()), "unrecognized file type: " + conf);

  const std::pair<std::string, std::string> syntax[] = {
      {"a.yaml", "Name: [\n"}, {"a.toml", "Name = \n"}, {"a.json", "{\"Name\": }"}};
  for (const auto& [file, text] : syntax) {
    SCOPED_TRACE(file);
    r = LoadAs(file, text);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 tests for a prefix: substr(2) strips "a.", so the YAML case must begin
    // with "yaml: line ".
    EXPECT_EQ(platform::ErrorText(r.error()).rfind(file.substr(2) + ": line ", 0), 0u)
        << platform::ErrorText(r.error());
  }
}

// Loads the plain blocks and checks which values come from defaults and which from the file.
TEST_F(LoadTest, DefaultsAndAbsentOptionalSections) {
  // The upper-case .YML extension is read as YAML, and the plain blocks set no optional section.
  auto r = LoadAs("a.YML", Yaml());
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  const Config& c = r.value();
  const auto& rest = c.Rest;
  EXPECT_EQ(rest.Service.Name, "action-api");
  EXPECT_EQ(rest.Service.Mode, "pro");
  // The blocks set only Name and Port of the host section, so Mode, Host, MaxConns, MaxBytes,
  // Timeout and CpuThreshold here are its defaults.
  EXPECT_EQ(rest.Host, "0.0.0.0");
  EXPECT_EQ(rest.Port, 8888);
  EXPECT_EQ(rest.MaxConns, 10000);
  EXPECT_EQ(rest.MaxBytes, 1048576);
  EXPECT_EQ(rest.Timeout, 3000);
  EXPECT_EQ(rest.CpuThreshold, 900);
  EXPECT_EQ(c.Mysql.MaxRows, 0);
  EXPECT_FALSE(rest.Verbose);
  EXPECT_TRUE(rest.TraceIgnorePaths.empty());
  // Sections that may be omitted take their defaults.
  const auto& log = rest.Service.Log;
  // Log is absent too, yet each Log key checked has a default: console mode, json encoding, daily
  // rotation and stat on.
  EXPECT_EQ(log.Mode, "console");
  EXPECT_EQ(log.Encoding, "json");
  EXPECT_EQ(log.Path, "logs");
  EXPECT_EQ(log.Level, "info");
  EXPECT_EQ(log.Rotation, "daily");
  EXPECT_TRUE(log.Stat);
  EXPECT_EQ(log.StackCooldownMillis, 100);
  EXPECT_EQ(log.MaxContentLength, 0u);
  const auto& mw = rest.Middlewares;
  // Every middleware switch defaults to on when Middlewares is absent.
  for (bool on : {mw.Trace, mw.Log, mw.Prometheus, mw.MaxConns, mw.Breaker, mw.Shedding, mw.Timeout, mw.Recover,
                  mw.Metrics, mw.MaxBytes, mw.Gunzip}) {
    EXPECT_TRUE(on);
  }
  // The blocks give ActionRpc only Endpoints, so Timeout 2000, breaker and duration on, zero
  // keepalive and no etcd hosts are its defaults.
  EXPECT_EQ(c.ActionRpc.Timeout, 2000);
  EXPECT_TRUE(c.ActionRpc.Middlewares.Breaker && c.ActionRpc.Middlewares.Duration);
  EXPECT_EQ(c.ActionRpc.Endpoints, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_EQ(c.ActionRpc.KeepaliveTime, 0ns);
  EXPECT_TRUE(c.ActionRpc.Etcd.Hosts.empty());
  // Absent optional sections keep every key at its empty value.
  EXPECT_EQ(rest.Service.Telemetry.Sampler, 0.0);
  EXPECT_EQ(rest.Service.Telemetry.Batcher, "");
  EXPECT_FALSE(rest.Service.DevServer.Enabled);
  EXPECT_EQ(rest.Service.DevServer.Port, 0);
  EXPECT_EQ(rest.Service.Prometheus.Port, 0);
  EXPECT_EQ(rest.Service.Prometheus.Path, "");
  EXPECT_EQ(rest.Signature.Expiry, 0ns);
  // The blocks' own Mysql and Auth values pass through unchanged alongside the defaults.
  EXPECT_EQ(c.Mysql.DataSource, "root:hunter2@tcp(127.0.0.1:3306)/auth");
  EXPECT_FALSE(c.Mysql.IndexedFilters);
  EXPECT_TRUE(c.CacheRedis.empty());
  EXPECT_EQ(c.Auth.AccessSecret, "s3cret");
  EXPECT_EQ(c.Auth.AccessExpire, 3600);
  EXPECT_EQ(c.Auth.TovuTokenExpire, 7200);
}

TEST_F(LoadTest, PresentOptionalSectionsTakeTheirDefaults) {
  // Each optional section is present, even if empty, so the values checked below come from that
  // section's defaults rather than from its absence.
  auto r = LoadAs("a.yaml", Yaml("Telemetry: {}\nDevServer:\n  Port: 7070\nPrometheus: {Host: 0.0.0.0}\n"
                                 "Signature: {PrivateKeys: []}\nCpuThreshold: 1000\n"));
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  const auto& s = r.value().Rest.Service;
  // An empty Telemetry mapping yields sampler 1.0 and batcher jaeger, where an absent one left 0.0
  // and an empty batcher.
  EXPECT_EQ(s.Telemetry.Sampler, 1.0);
  EXPECT_EQ(s.Telemetry.Batcher, "jaeger");
  // Giving only a Port is enough for DevServer to count as enabled, with its paths and switches
  // defaulted.
  EXPECT_TRUE(s.DevServer.Enabled);
  EXPECT_EQ(s.DevServer.Port, 7070);
  EXPECT_EQ(s.DevServer.MetricsPath, "/metrics");
  EXPECT_EQ(s.DevServer.HealthPath, "/healthz");
  EXPECT_TRUE(s.DevServer.EnableMetrics && s.DevServer.EnablePprof);
  EXPECT_EQ(s.Prometheus.Port, 9101);
  EXPECT_EQ(s.Prometheus.Path, "/metrics");
  // Signature present with an empty key list defaults Expiry to one hour.
  EXPECT_EQ(r.value().Rest.Signature.Expiry, 1h);
  EXPECT_FALSE(r.value().Rest.Signature.Strict);
  // 1000 is accepted here while 1001 and -1 fail in ErrorTexts, so the top of CpuThreshold's range
  // is inclusive.
  EXPECT_EQ(r.value().Rest.CpuThreshold, 1000);
}

// Shows keys matched regardless of case, and values converted from YAML forms other than the plain
// type.
TEST_F(LoadTest, KeysMatchIgnoringCaseAndValuesConvert) {
  // Port, Mysql, ActionRpc and CacheRedis are dropped and rewritten with keys in other cases;
  // Ports is no key of the schema and the load still succeeds, so unknown keys are ignored.
  auto r = LoadAs("a.yaml", Yaml({"Port", "Mysql", "ActionRpc", "CacheRedis"},
                                 "PORT: 9000\nPorts: 1\nmysql: {datasource: d, indexedfilters: on, maxrows: 5000}\n"
                                 "verbose: yes\n"
                                 "log: {LEVEL: debug, MaxContentLength: 4294967295, stat: off}\n"
                                 "telemetry: {otlpheaders: {X-Api-Key: v}, sampler: 0.25}\n"
                                 "TraceIgnorePaths: '[\"/a\", \"/b\"]'\n"
                                 "cacheredis:\n  - {host: h, weight: 5, pingtimeout: 500ms, NonBlock: n}\n"
                                 "actionrpc: {keepalivetime: 1m30s, nonblock: on, timeout: -1}\n"));
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  const Config& c = r.value();
  // PORT and every lower-case section name matched their fields.
  EXPECT_EQ(c.Rest.Port, 9000);
  EXPECT_EQ(c.Mysql.DataSource, "d");
  // on, yes, off and n decode as booleans, while 1 or a quoted "true" fail, as ErrorTexts shows.
  EXPECT_TRUE(c.Mysql.IndexedFilters);
  EXPECT_EQ(c.Mysql.MaxRows, 5000);
  EXPECT_TRUE(c.Rest.Verbose);
  EXPECT_EQ(c.Rest.Service.Log.Level, "debug");
  // 4294967295 is the largest uint32 and loads; one more is rejected in ErrorTexts.
  EXPECT_EQ(c.Rest.Service.Log.MaxContentLength, 4294967295u);
  EXPECT_FALSE(c.Rest.Service.Log.Stat);
  EXPECT_EQ(c.Rest.Service.Telemetry.OtlpHeaders, (std::map<std::string, std::string>{{"X-Api-Key", "v"}}));
  EXPECT_EQ(c.Rest.Service.Telemetry.Sampler, 0.25);
  // TraceIgnorePaths was given as a quoted string holding a JSON array, and decodes into two
  // paths.
  EXPECT_EQ(c.Rest.TraceIgnorePaths, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_EQ(c.CacheRedis.size(), 1u);
  EXPECT_EQ(c.CacheRedis[0].Host, "h");
  // Type keeps its node default when the list entry omits it.
  EXPECT_EQ(c.CacheRedis[0].Type, "node");
  EXPECT_EQ(c.CacheRedis[0].Weight, 5);
  // 500ms decodes to 500 milliseconds, and weight 5 replaces the default 100.
  EXPECT_EQ(c.CacheRedis[0].PingTimeout, 500ms);
  EXPECT_FALSE(c.CacheRedis[0].NonBlock);
  // 1m30s is 90 seconds, and Timeout -1 is accepted as is.
  EXPECT_EQ(c.ActionRpc.KeepaliveTime, 90s);
  EXPECT_TRUE(c.ActionRpc.NonBlock);
  EXPECT_EQ(c.ActionRpc.Timeout, -1);

  // A bare number for a duration counts nanoseconds; the text 10s is ten seconds.
  for (const auto& [text, want] : {std::pair{"10", 10ns}, std::pair{"10s", std::chrono::nanoseconds(10s)}}) {
    // Each text replaces ActionRpc wholesale, so only KeepaliveTime differs from the defaults.
    auto d = LoadAs("a.yaml", Yaml({"ActionRpc"}, std::string("ActionRpc: {KeepaliveTime: ") + text + "}\n"));
    ASSERT_TRUE(d.ok()) << platform::ErrorText(d.error());
    EXPECT_EQ(d.value().ActionRpc.KeepaliveTime, want);
  }
}

// Covers the lower-case top-level etcd block standing in for ActionRpc's own Etcd.
TEST_F(LoadTest, EtcdIsInheritedFromTheTopLevelOnly) {
  // Only at the top level: used as is.
  auto r = LoadAs("a.yaml", Yaml({"ActionRpc"}, "etcd: {Hosts: [h1, h2], Key: action.rpc}\n"));
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  EXPECT_EQ(r.value().ActionRpc.Etcd.Hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(r.value().ActionRpc.Etcd.Key, "action.rpc");
  // An omitted ActionRpc still takes its defaults.
  EXPECT_EQ(r.value().ActionRpc.Timeout, 2000);
  EXPECT_TRUE(r.value().ActionRpc.Middlewares.Timeout);

  // Both: the inner mapping's keys win, missing ones come from the top level.
  r = LoadAs("a.yaml", Yaml({"ActionRpc"},
                            "etcd: {Hosts: [h1], Key: outer, User: u, Pass: p}\n"
                            "ActionRpc:\n  Etcd: {key: inner, user: v}\n"));
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  const auto& e = r.value().ActionRpc.Etcd;
  // The inner keys are written in lower case (key, user) and still override the top level's Key
  // and User.
  EXPECT_EQ(e.Hosts, std::vector<std::string>{"h1"});
  EXPECT_EQ(e.Key, "inner");
  EXPECT_EQ(e.User, "v");
  EXPECT_EQ(e.Pass, "p");

  // Spelled Etcd at the top level it is not the inherited key.
  r = LoadAs("a.yaml", Yaml("Etcd: {Hosts: [h1], Key: k}\n"));
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  // The capitalised top-level block is not taken into ActionRpc.Etcd, and the load still succeeds.
  EXPECT_TRUE(r.value().ActionRpc.Etcd.Hosts.empty());
  EXPECT_EQ(r.value().ActionRpc.Etcd.Key, "");
}

// The TOML and JSON texts describe the same record, so one set of checks runs against both.
TEST_F(LoadTest, TomlAndJsonLoadTheSameRecord) {
  const std::pair<std::string, std::string> files[] = {
      {"a.toml",
       "Name = \"action-api\"\nPort = 8888\nVerbose = true\nCacheRedis = []\n"
       "[Mysql]\nDataSource = \"dsn\"\n[Auth]\nAccessSecret = \"s\"\nAccessExpire = 1\nTovuTokenExpire = 2\n"
       "[Telemetry]\nSampler = 0.5\n[Telemetry.OtlpHeaders]\nX-Key = \"v\"\n"
       "[ActionRpc]\nKeepaliveTime = \"2s\"\n[etcd]\nHosts = [\"h\"]\nKey = \"k\"\n"},
      {"a.JSON",
       R"({"Name": "action-api", "Port": 8888, "Verbose": true, "CacheRedis": [], "Mysql": {"DataSource": "dsn"},
           "Auth": {"AccessSecret": "s", "AccessExpire": 1, "TovuTokenExpire": 2},
           "Telemetry": {"Sampler": 0.5, "OtlpHeaders": {"X-Key": "v"}},
           "ActionRpc": {"KeepaliveTime": "2s", "Target": null}, "etcd": {"Hosts": ["h"], "Key": "k"}})"},
  };
  for (const auto& [file, text] : files) {
    SCOPED_TRACE(file);
    auto r = LoadAs(file, text);
    ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
    const Config& c = r.value();
    EXPECT_EQ(c.Rest.Service.Name, "action-api");
    EXPECT_EQ(c.Rest.Port, 8888);
    EXPECT_TRUE(c.Rest.Verbose);
    EXPECT_EQ(c.Mysql.DataSource, "dsn");
    EXPECT_EQ(c.Auth.TovuTokenExpire, 2);
    EXPECT_EQ(c.Rest.Service.Telemetry.Sampler, 0.5);
    // Telemetry has a sampler but no batcher, so the batcher takes its jaeger default.
    EXPECT_EQ(c.Rest.Service.Telemetry.Batcher, "jaeger");
    EXPECT_EQ(c.Rest.Service.Telemetry.OtlpHeaders.at("X-Key"), "v");
    EXPECT_EQ(c.ActionRpc.KeepaliveTime, 2s);
    EXPECT_EQ(c.ActionRpc.Etcd.Key, "k");
    EXPECT_EQ(c.ActionRpc.Target, "");
  }

  // JSON null: optional keys keep their empty value, optional sections too.
  auto r = LoadAs("n.json", R"({"Name": "", "Port": 1, "Verbose": null, "Telemetry": null, "Mysql": {"DataSource": "d"},
                                "CacheRedis": [], "Auth": {"AccessSecret": "s", "AccessExpire": 1, "TovuTokenExpire": 2}})");
  // A null for an optional key or section is accepted here, whereas ErrorTexts shows a null Name,
  // Host or CacheRedis rejected; an empty Name still counts as set.
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.error());
  EXPECT_FALSE(r.value().Rest.Verbose);
  EXPECT_EQ(r.value().Rest.Service.Telemetry.Sampler, 0.0);
  EXPECT_EQ(r.value().Rest.Service.Name, "");
}

}  // namespace
}  // namespace config
