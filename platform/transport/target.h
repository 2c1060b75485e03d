#pragma once

#include <string>
#include <string_view>

#include "platform/conf/conf.h"
#include "platform/core/error.h"
#include "platform/core/text.h"

// Dial targets of the RPC client: how the settings become one target string
// and how a target splits into scheme, authority and endpoint.
namespace platform::rpc {

inline constexpr std::string_view kDirectScheme = "direct";
inline constexpr std::string_view kEtcdScheme = "etcd";
inline constexpr std::string_view kDiscovScheme = "discov";
inline constexpr std::string_view kK8sScheme = "k8s";

// "scheme://authority/endpoint"; a target without "://" has only an endpoint.
struct ParsedTarget {
  std::string scheme;
  std::string authority;
  std::string endpoint;
};

ParsedTarget ParseTarget(std::string_view target);

// Endpoints win over Target, Target over etcd. For etcd the account and TLS
// settings are registered for the cluster as a side effect; errors are
// "empty etcd hosts", "empty etcd key" or a certificate file that cannot be
// loaded.
Result<std::string> BuildTarget(const RpcClientConf& conf);

// Target and full method joined by "/" with runs of "/" collapsed:
// "direct:///a:1" + "/action.Action/Ping" -> "direct:/a:1/action.Action/Ping".
std::string CallName(std::string_view target, std::string_view method);

// The service a failed dial names: after a time-out, the part of the target
// after its last "/" unless that "/" is the first or last character;
// otherwise the whole target.
std::string DialServiceName(std::string_view target, bool timed_out);

}  // namespace platform::rpc
