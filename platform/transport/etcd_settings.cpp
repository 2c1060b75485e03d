/*
 * Stores etcd account and TLS settings in one mutex-guarded, process-wide registry. Entries are
 * keyed by the cluster's hosts sorted and joined, so the same hosts in any order share one entry.
 * RegisterTls reads the certificate, key and CA files and uses OpenSSL to check that the
 * certificate and key form a pair before it stores the PEM texts. AccountFor and TlsFor return
 * copies of the stored entries, or nothing when a cluster has none. A later registration for the
 * same hosts replaces the earlier one.
 */
#include "platform/transport/etcd_settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/core/file.h"

namespace platform::rpc::etcd {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Account> accounts;
  std::map<std::string, TlsSettings> tls;
};

Registry& Reg() {
  static Registry r;
  return r;
}

// Checks that the two PEM texts hold a certificate and its private key.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Read-only memory BIOs over the strings' bytes feed the PEM parsers; each OpenSSL object is
  // freed by its unique_ptr on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                 BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    return NewError("tls: failed to find any PEM data in certificate input");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                 BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A failed parse leaves entries in OpenSSL's per-thread error queue; clearing it keeps them out
  // of later OpenSSL error reports on this thread.
  ERR_clear_error();
  if (!key) {
    return NewError("tls: failed to find any PEM data in key input");
  }
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return OkError();
}

}  // namespace

std::string ClusterKey(std::vector<std::string> hosts) {
  // Sorting makes the key independent of host order: {"b:2379", "a:2379"} gives "a:2379,b:2379".
  std::sort(hosts.begin(), hosts.end());
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += hosts[i];
  }
  return out;
}

void RegisterAccount(const std::vector<std::string>& hosts, std::string user, std::string pass) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // Overwrites any earlier account for the same cluster.
  r.accounts[ClusterKey(hosts)] = Account{std::move(user), std::move(pass)};
}

Error RegisterTls(const std::vector<std::string>& hosts, const std::string& cert_file, const std::string& key_file,
                  const std::string& ca_file, bool insecure_skip_verify) {
  auto cert = ReadFile(cert_file);
  if (!cert.ok()) {
    return cert.error();
  }
  auto key = ReadFile(key_file);
  if (!key.ok()) {
    return key.error();
  }
  // The pair is checked before the CA file is read, so a bad certificate or key is reported even
  // when the CA file is missing too.
  if (Error err = CheckKeyPair(cert.value(), key.value()); !err.ok()) {
    return err;
  }
  auto ca = ReadFile(ca_file);
  if (!ca.ok()) {
    return ca.error();
  }
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // Stored only after all three files have loaded and the pair has matched, so any failure leaves
  // an earlier entry in place.
  r.tls[ClusterKey(hosts)] = TlsSettings{cert.value(), key.value(), ca.value(), insecure_skip_verify};
  return OkError();
}

std::optional<Account> AccountFor(const std::string& cluster_key) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.accounts.find(cluster_key);
  if (it == r.accounts.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<TlsSettings> TlsFor(const std::string& cluster_key) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.tls.find(cluster_key);
  if (it == r.tls.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace platform::rpc::etcd
