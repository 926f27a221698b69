// Certificates made at test time: a test certificate authority, server certificates it signs
// (for 127.0.0.1 or for another host name), and a self-signed one. The authority is written to
// a PEM file that a client can be told to trust. Programs using it link OpenSSL themselves.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "test_support/temp_dir.h"

namespace test_support::tls {

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                       const char* san, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (is_ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  if (san) add_ext(cert, signer, NID_subject_alt_name, san);
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// One server identity: a key and a certificate, as a server-side TLS context.
class ServerIdentity {
 public:
  ServerIdentity(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
  }
  ~ServerIdentity() {
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  ServerIdentity(const ServerIdentity&) = delete;
  ServerIdentity& operator=(const ServerIdentity&) = delete;
  SSL_CTX* ctx() const { return ctx_; }

 private:
  EVP_PKEY* key_;
  X509* cert_;
  SSL_CTX* ctx_ = nullptr;
};

class TestAuthority {
 public:
  TestAuthority() {
    key_ = EVP_EC_gen("P-256");
    cert_ = make_cert(key_, "Velquin test authority", nullptr, nullptr, true, nullptr, 1);
    ca_file_ = (dir_ / "ca.pem").string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }
  ~TestAuthority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& ca_file() const { return ca_file_; }

  // A certificate this authority signs for the given subject alternative names
  // ("IP:127.0.0.1", "DNS:elsewhere.test").
  std::unique_ptr<ServerIdentity> issue(const char* san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    return std::make_unique<ServerIdentity>(key, make_cert(key, "server", cert_, key_, false, san, ++serial_));
  }

  // A certificate for 127.0.0.1 that signs itself.
  static std::unique_ptr<ServerIdentity> self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    return std::make_unique<ServerIdentity>(key, make_cert(key, "127.0.0.1", nullptr, nullptr, false, "IP:127.0.0.1", 7));
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  long serial_ = 1;
  TempDir dir_{"vq-tls"};
  std::string ca_file_;
};

}  // namespace test_support::tls
