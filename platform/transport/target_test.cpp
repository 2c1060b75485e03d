/*
 * Tests target building, parsing and naming, etcd account and TLS registration, direct address
 * splitting, and status detail encoding. The certificate tests write files under a temporary
 * directory named with the process id. They generate keys and self-signed certificates with
 * OpenSSL, so the key-pair check sees real PEM input. Registry entries persist for the life of the
 * process, so each test registers under hosts of its own.
 */
#include "platform/transport/target.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/transport/conn.h"
#include "platform/transport/etcd_settings.h"
#include "platform/transport/status.h"

namespace platform::rpc {
namespace {

TEST(BuildTarget, Precedence) {
  struct Case {
    const char* name;
    RpcClientConf conf;
    std::string target;  // empty when an error is expected
    std::string error;
  };
  RpcClientConf both;
  // Both endpoints and a target are set; the expected result shows the endpoints winning.
  both.Endpoints = {"10.0.0.5:9000", "10.0.0.6:9000"};
  both.Target = "dns:///ignored:1";
  RpcClientConf target_only;
  target_only.Target = "dns:///svc:8080";
  RpcClientConf etcd;
  // The hosts are listed unsorted, and the expected target keeps that order.
  etcd.Etcd.Hosts = {"h2:2379", "h1:2379"};
  etcd.Etcd.Key = "action.rpc";
  RpcClientConf no_hosts;
  no_hosts.Etcd.Key = "action.rpc";
  RpcClientConf no_key;
  no_key.Etcd.Hosts = {"h1:2379"};
  // An empty RpcClientConf has neither endpoints nor a target, so it falls through to etcd and
  // fails on the missing hosts.
  std::vector<Case> cases = {
      {"endpoints win", both, "direct:///10.0.0.5:9000,10.0.0.6:9000", ""},
      {"target as written", target_only, "dns:///svc:8080", ""},
      {"etcd", etcd, "etcd://h2:2379,h1:2379/action.rpc", ""},
      {"no etcd section", RpcClientConf{}, "", "empty etcd hosts"},
      {"no hosts", no_hosts, "", "empty etcd hosts"},
      {"no key", no_key, "", "empty etcd key"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto got = BuildTarget(c.conf);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << ErrorText(got.error());
      EXPECT_EQ(got.value(), c.target);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(ErrorText(got.error()), c.error);
    }
  }
}

TEST(BuildTarget, RegistersEtcdAccountAndTlsForSortedCluster) {
  // The process id in the directory name keeps concurrent test processes out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("rpc-target-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  RpcClientConf conf;
  conf.Etcd.Hosts = {"b:2379", "a:2379"};
  conf.Etcd.Key = "k";
  conf.Etcd.User = "u";
  conf.Etcd.Pass = "p";
  ASSERT_TRUE(BuildTarget(conf).ok());
  // The hosts were configured as b, a, yet the entry is found under the sorted key.
  auto account = etcd::AccountFor("a:2379,b:2379");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->user, "u");
  EXPECT_EQ(account->pass, "p");

  // A user without a password registers nothing.
  RpcClientConf half = conf;
  half.Etcd.Hosts = {"c:2379"};
  // With the password cleared, the check needs both user and password and registers no account.
  half.Etcd.Pass.clear();
  ASSERT_TRUE(BuildTarget(half).ok());
  EXPECT_FALSE(etcd::AccountFor("c:2379").has_value());

  // Unloadable certificate files end construction with the load error.
  RpcClientConf tls = conf;
  // None of the three files exists yet, so the certificate read fails first; its error names the
  // path and the system error text.
  tls.Etcd.CertFile = (dir / "missing.pem").string();
  tls.Etcd.CertKeyFile = (dir / "missing.key").string();
  tls.Etcd.CACertFile = (dir / "ca.pem").string();
  auto missing = BuildTarget(tls);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorText(missing.error()), "open " + tls.Etcd.CertFile + ": No such file or directory");

  // The certificate and key now exist but hold no PEM. The pair check fails before the
  // still-missing CA file is read, so the certificate parse error is reported.
  std::ofstream(dir / "missing.pem") << "not a certificate";
  std::ofstream(dir / "missing.key") << "not a key";
  auto garbage = BuildTarget(tls);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(ErrorText(garbage.error()), "tls: failed to find any PEM data in certificate input");
  // Neither failed build left a TLS entry for the cluster.
  EXPECT_FALSE(etcd::TlsFor("a:2379,b:2379").has_value());
  std::filesystem::remove_all(dir);
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for `key`, in PEM.
std::string CertPem(EVP_PKEY* key) {
  X509* cert = X509_new();
  // Serial 1, valid from now for one hour. Subject and issuer are the same name, so the
  // certificate is self-signed.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("etcd"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signed with the certificate's own key, so the PEM of that key pairs with it.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

TEST(BuildTarget, RegistersTlsOnlyForAMatchingKeyPair) {
  auto dir = std::filesystem::temp_directory_path() / ("rpc-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Two independently generated P-256 keys: `other` gives a key that does not match cert.pem.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EVP_PKEY* other = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  ASSERT_NE(other, nullptr);
  std::ofstream(dir / "cert.pem") << CertPem(key);
  std::ofstream(dir / "key.pem") << KeyPem(key);
  std::ofstream(dir / "other.pem") << KeyPem(other);
  // The CA file holds the same self-signed certificate.
  std::ofstream(dir / "ca.pem") << CertPem(key);

  RpcClientConf conf;
  conf.Etcd.Hosts = {"tls2:2379", "tls1:2379"};
  conf.Etcd.Key = "k";
  conf.Etcd.CertFile = (dir / "cert.pem").string();
  // The key file holds `other`, so the pair check must fail.
  conf.Etcd.CertKeyFile = (dir / "other.pem").string();
  conf.Etcd.CACertFile = (dir / "ca.pem").string();
  conf.Etcd.InsecureSkipVerify = true;
  auto mismatch = BuildTarget(conf);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(ErrorText(mismatch.error()), "tls: private key does not match public key");
  // A mismatched pair registers nothing for the cluster.
  EXPECT_FALSE(etcd::TlsFor("tls1:2379,tls2:2379").has_value());

  conf.Etcd.CertKeyFile = (dir / "key.pem").string();
  auto ok = BuildTarget(conf);
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.error());
  auto tls = etcd::TlsFor("tls1:2379,tls2:2379");
  ASSERT_TRUE(tls.has_value());
  // The stored key is the exact PEM text written to key.pem.
  EXPECT_EQ(tls->key_pem, KeyPem(key));
  EXPECT_NE(tls->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_TRUE(tls->insecure_skip_verify);

  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
  std::filesystem::remove_all(dir);
}

TEST(CallName, CollapsesSlashes) {
  // The "///" after the scheme collapses to one slash, and the slash that starts the method merges
  // as well.
  EXPECT_EQ(CallName("direct:///10.0.0.5:9000", "/action.Action/AddActionLog"),
            "direct:/10.0.0.5:9000/action.Action/AddActionLog");
  EXPECT_EQ(CallName("127.0.0.1:9000", "/action.Action/Ping"), "127.0.0.1:9000/action.Action/Ping");
  // The "//" after "etcd:" also collapses to one slash.
  EXPECT_EQ(CallName("etcd://h1,h2/action.rpc", "/action.Action/Ping"), "etcd:/h1,h2/action.rpc/action.Action/Ping");
}

TEST(DialServiceName, LastSegmentOnlyAfterTimeout) {
  struct Case {
    std::string target;
    bool timed_out;
    std::string want;
  };
  // Without a time-out the whole target comes back. With one, the last segment comes back, unless
  // the last slash is missing or sits at either end.
  std::vector<Case> cases = {
      {"direct:///127.0.0.1:1", true, "127.0.0.1:1"},
      {"direct:///127.0.0.1:1", false, "direct:///127.0.0.1:1"},
      {"etcd://h1:2379/action.rpc", true, "action.rpc"},
      {"127.0.0.1:1", true, "127.0.0.1:1"},
      {"/leading", true, "/leading"},
      {"trailing/", true, "trailing/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(DialServiceName(c.target, c.timed_out), c.want);
  }
}

TEST(ParseTarget, SplitsSchemeAuthorityEndpoint) {
  auto t = ParseTarget("etcd://h1,h2/action.rpc");
  EXPECT_EQ(t.scheme, "etcd");
  EXPECT_EQ(t.authority, "h1,h2");
  EXPECT_EQ(t.endpoint, "action.rpc");
  auto d = ParseTarget("direct:///a:1,b:2");
  EXPECT_EQ(d.scheme, "direct");
  // "///" gives an empty authority, and everything after the third slash is the endpoint.
  EXPECT_EQ(d.authority, "");
  EXPECT_EQ(d.endpoint, "a:1,b:2");
  auto plain = ParseTarget("localhost:80");
  EXPECT_EQ(plain.scheme, "");
  EXPECT_EQ(plain.endpoint, "localhost:80");
}

TEST(DirectAddresses, DropsEmptyPiecesAndKeepsAtMost32) {
  // Leading, doubled and trailing commas produce empty pieces that are dropped. The result is
  // compared as a set because it comes back shuffled.
  auto few = DirectAddresses(",a:1,,b:2,");
  EXPECT_EQ(std::set<std::string>(few.begin(), few.end()), (std::set<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(few.size(), 2u);

  std::string many;
  // 40 distinct addresses; the default limit of 32 keeps 32 distinct ones.
  for (int i = 0; i < 40; ++i) {
    many += "10.0.0." + std::to_string(i) + ":80,";
  }
  auto capped = DirectAddresses(many);
  EXPECT_EQ(capped.size(), 32u);
  EXPECT_EQ(std::set<std::string>(capped.begin(), capped.end()).size(), 32u);
}

TEST(StatusDetails, RoundTripAndCodes) {
  std::vector<StatusDetail> details = {{"type.googleapis.com/a.B", std::string("\x0a\x03xyz", 5)},
                                       {"type.googleapis.com/c.D", ""}};
  // Encoded with code 3 and message "bad", which the decoder skips past to reach the details.
  auto bin = EncodeStatusDetails(3, "bad", details);
  auto back = DecodeStatusDetails(bin);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].type_url, details[0].type_url);
  EXPECT_EQ(back[0].value, details[0].value);
  EXPECT_EQ(back[1].type_url, details[1].type_url);
  // An empty value is omitted when encoding and decodes as empty.
  EXPECT_TRUE(back[1].value.empty());
  // A truncated trailer keeps what decoded cleanly.
  EXPECT_LE(DecodeStatusDetails(bin.substr(0, bin.size() - 2)).size(), 1u);

  EXPECT_EQ(CodeOf(OkError()), 0);
  EXPECT_EQ(CodeOf(NewStatusError(14, "down")), 14);
  // A status wrapped in another error still reads as its own code, 5.
  EXPECT_EQ(CodeOf(Wrap(NewStatusError(5, "x"), "context")), 5);
  // An error that is not a status reads as 2 (Unknown).
  EXPECT_EQ(CodeOf(NewError("plain")), 2);
  EXPECT_EQ(ErrorText(NewStatusError(14, "down")), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(CodeName(99), "Code(99)");
}

}  // namespace
}  // namespace platform::rpc
