/*
 * Turns client settings into a dial target string, splits targets into scheme, authority and
 * endpoint, and derives call and service names from targets. BuildTarget uses direct endpoints
 * first, then an explicit target, then an etcd target, registering etcd account and TLS settings
 * along the way. CallName joins a target and a method, then cleans the result as a slash-separated
 * path.
 */
#include "platform/transport/target.h"

#include <cstdio>
#include <vector>

#include "platform/core/text.h"
#include "platform/transport/etcd_settings.h"

namespace platform::rpc {
namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

// Lexical clean-up of a slash-separated path: empty and "." elements vanish,
// ".." removes the element before it.
std::string CleanPath(std::string_view p) {
  // A leading "/" is kept, and ".." cannot climb above it: "/../a" becomes "/a", while "../a"
  // stays "../a".
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) {
      next = p.size();
    }
    std::string_view elem = p.substr(pos, next - pos);
    if (elem == "..") {
      // A ".." that follows another kept ".." has nothing to remove, so "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  if (out.empty()) {
    // A path that cleans down to nothing, such as "a/..", becomes ".".
    return ".";
  }
  return out;
}

}  // namespace

ParsedTarget ParseTarget(std::string_view target) {
  ParsedTarget t;
  // Without "://" the whole target is the endpoint, as in "localhost:80".
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) {
    t.endpoint = std::string(target);
    return t;
  }
  t.scheme = std::string(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  // With no "/" after "://", all of the rest is the authority and the endpoint stays empty.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    t.authority = std::string(rest);
    return t;
  }
  t.authority = std::string(rest.substr(0, slash));
  t.endpoint = std::string(rest.substr(slash + 1));
  return t;
}

Result<std::string> BuildTarget(const RpcClientConf& conf) {
  if (!conf.Endpoints.empty()) {
    // The "///" form leaves the authority empty, so ParseTarget puts the comma-separated list in
    // the endpoint.
    return std::string(kDirectScheme) + ":///" + Join(conf.Endpoints, ",");
  }
  if (!conf.Target.empty()) {
    return conf.Target;
  }
  const EtcdConf& e = conf.Etcd;
  if (e.Hosts.empty()) {
    return NewError("empty etcd hosts");
  }
  if (e.Key.empty()) {
    return NewError("empty etcd key");
  }
  // An account is registered only when both user and password are set.
  if (!e.User.empty() && !e.Pass.empty()) {
    etcd::RegisterAccount(e.Hosts, e.User, e.Pass);
  }
  // TLS is registered only when all three files are named; a load error or a key-pair error stops
  // BuildTarget.
  if (!e.CertFile.empty() && !e.CertKeyFile.empty() && !e.CACertFile.empty()) {
    if (Error err = etcd::RegisterTls(e.Hosts, e.CertFile, e.CertKeyFile, e.CACertFile, e.InsecureSkipVerify);
        !err.ok()) {
      return err;
    }
  }
  // The hosts keep their configured order in the target; only the registry key is sorted.
  return std::string(kEtcdScheme) + "://" + Join(e.Hosts, ",") + "/" + e.Key;
}

std::string CallName(std::string_view target, std::string_view method) {
  std::string joined(target);
  joined += '/';
  joined += method;
  return CleanPath(joined);
}

std::string DialServiceName(std::string_view target, bool timed_out) {
  size_t slash = target.rfind('/');
  // In "/leading" the slash is at index 0, and in "trailing/" it is the last character, so both
  // come back whole.
  if (timed_out && slash != std::string_view::npos && slash != 0 && slash + 1 != target.size()) {
    return std::string(target.substr(slash + 1));
  }
  return std::string(target);
}

}  // namespace platform::rpc
