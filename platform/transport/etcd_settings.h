#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

// Account and TLS settings of etcd clusters, registered while the RPC client
// builds an etcd target and read by the etcd discovery when it dials the
// cluster. A cluster is named by its hosts sorted and joined with ",".
namespace platform::rpc::etcd {

struct Account {
  std::string user;
  std::string pass;
};

struct TlsSettings {
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
  bool insecure_skip_verify = false;
};

std::string ClusterKey(std::vector<std::string> hosts);

void RegisterAccount(const std::vector<std::string>& hosts, std::string user, std::string pass);
// Loads the client certificate and key (checked to form a pair) and the CA
// file; any file that cannot be loaded is returned as the error.
Error RegisterTls(const std::vector<std::string>& hosts, const std::string& cert_file, const std::string& key_file,
                  const std::string& ca_file, bool insecure_skip_verify);

std::optional<Account> AccountFor(const std::string& cluster_key);
std::optional<TlsSettings> TlsFor(const std::string& cluster_key);

}  // namespace platform::rpc::etcd
