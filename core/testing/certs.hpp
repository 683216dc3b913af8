// Certificates made for tests: EC P-256, signed by an issuer or self-signed,
// with the extensions a TLS server or a CA needs.
#pragma once

#include "component/tls/x509.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace krav::testsupport {

struct MadeCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem;
  std::string keyPem;
  component::tls::X509Certificate parsed;
};

// Valid from now+from to now+to; san is an OpenSSL subjectAltName value such
// as "DNS:localhost,IP:127.0.0.1" (none when empty).
inline MadeCert MakeCert(const std::string& cn, const std::string& san, bool isCA,
                         const MadeCert* issuer,
                         std::chrono::seconds from = std::chrono::seconds(-3600),
                         std::chrono::seconds to = std::chrono::seconds(86400)) {
  static std::atomic<long> serial{100};
  MadeCert m;
  m.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* x = m.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, m.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid");
  if (!isCA) add(NID_ext_key_usage, "serverAuth,clientAuth");
  if (!san.empty()) add(NID_subject_alt_name, san.c_str());
  X509_sign(x, issuer ? issuer->key.get() : m.key.get(), EVP_sha256());
  m.parsed = component::tls::X509Certificate::Adopt(x);
  m.certPem = m.parsed.PEM();
  m.keyPem = *component::tls::PrivateKey::Adopt(m.key.get()).PKCS8PEM();
  return m;
}

// The SHA-256 of the certificate's DER bytes in lowercase hexadecimal, as a
// pinned fingerprint is written.
inline std::string CertSha256Hex(const MadeCert& m) {
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(m.cert.get(), EVP_sha256(), md, &n);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace krav::testsupport
