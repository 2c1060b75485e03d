/*
 * Declares the configuration keys of the REST server and RPC client records as schemas. It does so
 * by chaining Record<T> calls, where each Field, Section, SectionList or Embed step appends one
 * Key to a shared Schema. The anonymous-namespace helpers each build a fresh schema for one nested
 * record. The two public functions combine those schemas and keep the result in a function-local
 * static, so the helpers run only during the first call of each. The order of each chain is the
 * decoding order, and every Default text is converted to the member's type by the decoder, not
 * here.
 */
#include "platform/config/hostconf.h"

#include "platform/conf/conf.h"

namespace platform::config {
namespace {

// Mode, Encoding, Level and Rotation accept only their listed words, and each default is itself
// one of those words. No key in this record is required.
std::shared_ptr<const Schema> LogSchema() {
  using C = LogConf;
  return Record<C>()
      .Field("ServiceName", &C::ServiceName, Optional())
      .Field("Mode", &C::Mode, Default("console").Options({"console", "file", "volume"}))
      .Field("Encoding", &C::Encoding, Default("json").Options({"json", "plain"}))
      .Field("TimeFormat", &C::TimeFormat, Optional())
      .Field("Path", &C::Path, Default("logs"))
      .Field("Level", &C::Level, Default("info").Options({"debug", "info", "error", "severe"}))
      .Field("MaxContentLength", &C::MaxContentLength, Optional())
      .Field("Compress", &C::Compress, Optional())
      .Field("Stat", &C::Stat, Default("true"))
      .Field("KeepDays", &C::KeepDays, Optional())
      .Field("StackCooldownMillis", &C::StackCooldownMillis, Default("100"))
      .Field("MaxBackups", &C::MaxBackups, Default("0"))
      .Field("MaxSize", &C::MaxSize, Default("0"))
      .Field("Rotation", &C::Rotation, Default("daily").Options({"daily", "size"}))
      .Build();
}

std::shared_ptr<const Schema> PrometheusSchema() {
  using C = PrometheusConf;
  return Record<C>()
      .Field("Host", &C::Host, Optional())
      .Field("Port", &C::Port, Default("9101"))
      .Field("Path", &C::Path, Default("/metrics"))
      .Build();
}

// Batcher must be one of the five listed words and defaults to "jaeger". Sampler's default "1.0"
// is converted to the member's type by the decoder.
std::shared_ptr<const Schema> TelemetrySchema() {
  using C = TelemetryConf;
  return Record<C>()
      .Field("Name", &C::Name, Optional())
      .Field("Endpoint", &C::Endpoint, Optional())
      .Field("Sampler", &C::Sampler, Default("1.0"))
      .Field("Batcher", &C::Batcher, Default("jaeger").Options({"jaeger", "zipkin", "otlpgrpc", "otlphttp", "file"}))
      .Field("OtlpHeaders", &C::OtlpHeaders, Optional())
      .Field("OtlpHttpPath", &C::OtlpHttpPath, Optional())
      .Field("Disabled", &C::Disabled, Optional())
      .Build();
}

std::shared_ptr<const Schema> DevServerSchema() {
  using C = DevServerConf;
  return Record<C>()
      .Field("Enabled", &C::Enabled, Default("true"))
      .Field("Host", &C::Host, Optional())
      .Field("Port", &C::Port, Default("6060"))
      .Field("MetricsPath", &C::MetricsPath, Default("/metrics"))
      .Field("HealthPath", &C::HealthPath, Default("/healthz"))
      .Field("EnableMetrics", &C::EnableMetrics, Default("true"))
      .Field("EnablePprof", &C::EnablePprof, Default("true"))
      .Build();
}

// Name is the only required field here. Log keeps the default Required rule, which for a section
// binds only when it holds a required key, and every key of LogSchema has Optional or Default. The
// last three sections are Optional.
std::shared_ptr<const Schema> ServiceSchema() {
  using C = ServiceConf;
  return Record<C>()
      .Field("Name", &C::Name)
      .Section("Log", &C::Log, LogSchema())
      .Field("Mode", &C::Mode, Default("pro").Options({"dev", "test", "rt", "pre", "pro"}))
      .Field("MetricsUrl", &C::MetricsUrl, Optional())
      .Section("Prometheus", &C::Prometheus, PrometheusSchema(), Optional())
      .Section("Telemetry", &C::Telemetry, TelemetrySchema(), Optional())
      .Section("DevServer", &C::DevServer, DevServerSchema(), Optional())
      .Build();
}

// Each PrivateKeys element is decoded against `key`, whose Fingerprint and KeyFile are both
// required. SectionList's append lambda adds a default element to the vector before that element
// is filled.
std::shared_ptr<const Schema> SignatureSchema() {
  using K = PrivateKeyConf;
  auto key = Record<K>().Field("Fingerprint", &K::Fingerprint).Field("KeyFile", &K::KeyFile).Build();
  using C = SignatureConf;
  return Record<C>()
      .Field("Strict", &C::Strict, Default("false"))
      .Field("Expiry", &C::Expiry, Default("1h"))
      .SectionList("PrivateKeys", &C::PrivateKeys, key)
      .Build();
}

// All eleven switches default to "true", so this section holds no required key, even though
// RestConfSchema declares it with the default Required rule.
std::shared_ptr<const Schema> MiddlewaresSchema() {
  using C = MiddlewaresConf;
  return Record<C>()
      .Field("Trace", &C::Trace, Default("true"))
      .Field("Log", &C::Log, Default("true"))
      .Field("Prometheus", &C::Prometheus, Default("true"))
      .Field("MaxConns", &C::MaxConns, Default("true"))
      .Field("Breaker", &C::Breaker, Default("true"))
      .Field("Shedding", &C::Shedding, Default("true"))
      .Field("Timeout", &C::Timeout, Default("true"))
      .Field("Recover", &C::Recover, Default("true"))
      .Field("Metrics", &C::Metrics, Default("true"))
      .Field("MaxBytes", &C::MaxBytes, Default("true"))
      .Field("Gunzip", &C::Gunzip, Default("true"))
      .Build();
}

// Hosts and Key are required. CertKeyFile and CACertFile must each be present exactly when
// CertFile is, so CertFile alone, or a key file without CertFile, breaks the pairing rule.
std::shared_ptr<const Schema> EtcdSchema() {
  using C = EtcdConf;
  return Record<C>()
      .Field("Hosts", &C::Hosts)
      .Field("Key", &C::Key)
      .Field("ID", &C::ID, Optional())
      .Field("User", &C::User, Optional())
      .Field("Pass", &C::Pass, Optional())
      .Field("CertFile", &C::CertFile, Optional())
      .Field("CertKeyFile", &C::CertKeyFile, OptionalWith("CertFile"))
      .Field("CACertFile", &C::CACertFile, OptionalWith("CertFile"))
      .Field("InsecureSkipVerify", &C::InsecureSkipVerify, Optional())
      .Build();
}

// The five client switches all default to "true", so this section holds no required key.
std::shared_ptr<const Schema> ClientMiddlewaresSchema() {
  using C = ClientMiddlewaresConf;
  return Record<C>()
      .Field("Trace", &C::Trace, Default("true"))
      .Field("Duration", &C::Duration, Default("true"))
      .Field("Prometheus", &C::Prometheus, Default("true"))
      .Field("Breaker", &C::Breaker, Default("true"))
      .Field("Timeout", &C::Timeout, Default("true"))
      .Build();
}

}  // namespace

// Embed puts the ServiceConf keys (Name, Log, Mode and the rest) in the same mapping as Host and
// Port, with no "ServiceConf" key of their own. Name and Port are required. CpuThreshold defaults
// to 900 and must lie in 0..1000, with both ends included because Range's ends default to closed.
std::shared_ptr<const Schema> RestConfSchema() {
  using C = RestConf;
  // Built once on first use, since function-local statics are initialized thread-safely. After
  // that, every call returns the same shared schema.
  static const auto schema = Record<C>()
                                 .Embed("ServiceConf", &C::Service, ServiceSchema())
                                 .Field("Host", &C::Host, Default("0.0.0.0"))
                                 .Field("Port", &C::Port)
                                 .Field("CertFile", &C::CertFile, Optional())
                                 .Field("KeyFile", &C::KeyFile, Optional())
                                 .Field("Verbose", &C::Verbose, Optional())
                                 .Field("MaxConns", &C::MaxConns, Default("10000"))
                                 .Field("MaxBytes", &C::MaxBytes, Default("1048576"))
                                 .Field("Timeout", &C::Timeout, Default("3000"))
                                 .Field("CpuThreshold", &C::CpuThreshold, Default("900").In(Range{0, 1000}))
                                 .Section("Signature", &C::Signature, SignatureSchema(), Optional())
                                 .Section("Middlewares", &C::Middlewares, MiddlewaresSchema())
                                 .Field("TraceIgnorePaths", &C::TraceIgnorePaths, Optional())
                                 .Build();
  return schema;
}

// Etcd is optional here. When the record has no Etcd mapping, it is taken from the document's
// top-level "etcd" key; when both exist, the top-level mapping fills the keys this one lacks.
// Timeout defaults to 2000.
std::shared_ptr<const Schema> RpcClientConfSchema() {
  using C = RpcClientConf;
  static const auto schema = Record<C>()
                                 .Section("Etcd", &C::Etcd, EtcdSchema(), Inherited("etcd"))
                                 .Field("Endpoints", &C::Endpoints, Optional())
                                 .Field("Target", &C::Target, Optional())
                                 .Field("App", &C::App, Optional())
                                 .Field("Token", &C::Token, Optional())
                                 .Field("NonBlock", &C::NonBlock, Optional())
                                 .Field("Timeout", &C::Timeout, Default("2000"))
                                 .Field("KeepaliveTime", &C::KeepaliveTime, Optional())
                                 .Section("Middlewares", &C::Middlewares, ClientMiddlewaresSchema())
                                 .Build();
  return schema;
}

}  // namespace platform::config
