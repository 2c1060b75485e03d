/*
 * Plain configuration records with member defaults for logging, metrics, telemetry, the dev
 * server, the service, the REST server, etcd and the RPC client. The records nest: RestConf embeds
 * ServiceConf, which holds LogConf, PrometheusConf, TelemetryConf and DevServerConf. String
 * options such as log mode, encoding and service mode stay as text in the records; ParseOption and
 * its three wrappers map that text to enum values.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Configuration records of the host section: service environment and REST
// server keys. Defaults here match the loader's defaults for a present
// section; the loader decides presence rules.
namespace platform {

// The only unsigned field in these records is MaxContentLength; every other count is int64_t.
struct LogConf {
  std::string ServiceName;
  // "console" and "json" are names in the tables of ParseLogMode and ParseLogEncoding, so the
  // defaults decode.
  std::string Mode = "console";
  std::string Encoding = "json";
  std::string TimeFormat;
  std::string Path = "logs";
  std::string Level = "info";
  uint32_t MaxContentLength = 0;
  bool Compress = false;
  bool Stat = true;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 100;
  int64_t MaxBackups = 0;
  int64_t MaxSize = 0;
  std::string Rotation = "daily";
};

// Options the loader checks by name, decoded once at set-up. A name outside
// the list gives no value: the caller reports it in its own words.
template <class E, size_t N>
std::optional<E> ParseOption(std::string_view name, const std::pair<std::string_view, E> (&names)[N]) {
  // Linear scan with an exact, case-sensitive comparison; the first matching entry wins, and an
  // empty name matches only if the table lists an empty string.
  for (const auto& [text, value] : names) {
    if (text == name) {
      return value;
    }
  }
  return std::nullopt;
}

enum class LogMode { kConsole, kFile, kVolume };
enum class LogEncoding { kJson, kPlain };

inline std::optional<LogMode> ParseLogMode(std::string_view name) {
  // Function-local static constexpr tables, so no table is built per call.
  static constexpr std::pair<std::string_view, LogMode> kNames[] = {
      {"console", LogMode::kConsole}, {"file", LogMode::kFile}, {"volume", LogMode::kVolume}};
  return ParseOption(name, kNames);
}

inline std::optional<LogEncoding> ParseLogEncoding(std::string_view name) {
  static constexpr std::pair<std::string_view, LogEncoding> kNames[] = {{"json", LogEncoding::kJson},
                                                                        {"plain", LogEncoding::kPlain}};
  return ParseOption(name, kNames);
}

struct PrometheusConf {
  std::string Host;
  int64_t Port = 9101;
  std::string Path = "/metrics";
};

struct TelemetryConf {
  std::string Name;
  std::string Endpoint;
  // A double, unlike the integer and boolean fields around it.
  double Sampler = 1.0;
  std::string Batcher = "jaeger";
  std::map<std::string, std::string> OtlpHeaders;
  std::string OtlpHttpPath;
  bool Disabled = false;
};

struct DevServerConf {
  bool Enabled = true;
  std::string Host;
  int64_t Port = 6060;
  std::string MetricsPath = "/metrics";
  std::string HealthPath = "/healthz";
  bool EnableMetrics = true;
  bool EnablePprof = true;
};

// The order of the enumerators plays no part in decoding; only the name table matters.
enum class ServiceMode { kDev, kTest, kRt, kPre, kPro };

inline std::optional<ServiceMode> ParseServiceMode(std::string_view name) {
  static constexpr std::pair<std::string_view, ServiceMode> kNames[] = {{"dev", ServiceMode::kDev},
                                                                        {"test", ServiceMode::kTest},
                                                                        {"rt", ServiceMode::kRt},
                                                                        {"pre", ServiceMode::kPre},
                                                                        {"pro", ServiceMode::kPro}};
  return ParseOption(name, kNames);
}

struct ServiceConf {
  std::string Name;
  LogConf Log;
  // The default "pro" is one of the names ParseServiceMode accepts.
  std::string Mode = "pro";
  std::string MetricsUrl;
  PrometheusConf Prometheus;
  TelemetryConf Telemetry;
  DevServerConf DevServer;
};

struct PrivateKeyConf {
  std::string Fingerprint;
  std::string KeyFile;
};

struct SignatureConf {
  bool Strict = false;
  // Held as a real duration, while RestConf::Timeout and RpcClientConf::Timeout are bare integers.
  std::chrono::nanoseconds Expiry = std::chrono::hours(1);
  std::vector<PrivateKeyConf> PrivateKeys;
};

// Every switch starts true, so a default-constructed record enables all of them.
struct MiddlewaresConf {
  bool Trace = true;
  bool Log = true;
  bool Prometheus = true;
  bool MaxConns = true;
  bool Breaker = true;
  bool Shedding = true;
  bool Timeout = true;
  bool Recover = true;
  bool Metrics = true;
  bool MaxBytes = true;
  bool Gunzip = true;
};

struct RestConf {
  ServiceConf Service;  // embedded: its keys sit at the same level
  std::string Host = "0.0.0.0";
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  bool Verbose = false;
  int64_t MaxConns = 10000;
  int64_t MaxBytes = 1048576;
  // A plain integer; no unit is attached by the type.
  int64_t Timeout = 3000;
  int64_t CpuThreshold = 900;
  SignatureConf Signature;
  MiddlewaresConf Middlewares;
  std::vector<std::string> TraceIgnorePaths;
};

struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  int64_t ID = 0;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;
};

// Like the server switches, each of these starts true.
struct ClientMiddlewaresConf {
  bool Trace = true;
  bool Duration = true;
  bool Prometheus = true;
  bool Breaker = true;
  bool Timeout = true;
};

struct RpcClientConf {
  EtcdConf Etcd;
  std::vector<std::string> Endpoints;
  std::string Target;
  std::string App;
  std::string Token;
  bool NonBlock = false;
  int64_t Timeout = 2000;
  // Starts at zero, unlike the one-hour Expiry default above.
  std::chrono::nanoseconds KeepaliveTime{0};
  ClientMiddlewaresConf Middlewares;
};

}  // namespace platform
