// X.509 certificates, private keys and certificate pools as the core's TLS
// code passes them around, and chain verification against a pool.
//
// The values are cheap handles to parsed objects of the TLS library; the
// library's types appear only as opaque pointers for the TLS code itself.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;
struct x509_store_st;

namespace krav::component::tls {

using SystemTime = std::chrono::system_clock::time_point;

// A parsed certificate with its DER bytes.
class X509Certificate {
 public:
  X509Certificate() = default;
  static Result<X509Certificate> ParseDER(std::span<const uint8_t> der);
  // Takes one reference of x.
  static X509Certificate Adopt(x509_st* x);

  explicit operator bool() const noexcept { return x_ != nullptr; }
  // The DER bytes.
  const std::string& Raw() const noexcept { return raw_; }
  x509_st* Native() const noexcept { return x_.get(); }

  SystemTime NotBefore() const;
  SystemTime NotAfter() const;
  std::vector<std::string> DNSNames() const;
  // The serial number in decimal.
  std::string SerialNumber() const;
  // The PEM block of type "CERTIFICATE".
  std::string PEM() const;

  friend bool operator==(const X509Certificate& a, const X509Certificate& b) { return a.raw_ == b.raw_; }

 private:
  std::shared_ptr<x509_st> x_;
  std::string raw_;
};

// Every block of type "CERTIFICATE" in text that parses; other blocks and
// text around them are skipped.
std::vector<X509Certificate> ParsePEMCertificates(std::string_view text);

// A private key (RSA, ECDSA or Ed25519).
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes one reference of k.
  static PrivateKey Adopt(evp_pkey_st* k);
  // The first private key block of text: PKCS #8 "PRIVATE KEY", PKCS #1
  // "RSA PRIVATE KEY" or "EC PRIVATE KEY".
  static Result<PrivateKey> ParsePEM(std::string_view text);

  explicit operator bool() const noexcept { return k_ != nullptr; }
  evp_pkey_st* Native() const noexcept { return k_.get(); }
  // PKCS #8 in a PEM block of type "PRIVATE KEY".
  Result<std::string> PKCS8PEM() const;

 private:
  std::shared_ptr<evp_pkey_st> k_;
};

// A certificate chain with its private key, as a TLS endpoint presents it.
struct Certificate {
  std::vector<X509Certificate> Chain;  // leaf first
  tls::PrivateKey PrivateKey;
  X509Certificate Leaf;                // Chain[0]
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// The PEM certificate chain and PEM private key of one pair; the key must
// belong to the leaf.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// A set of trusted certificates. Handshakes read it on many tasks while
// certificates are added to it.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A certificate already present is not added again.
  void AddCert(const X509Certificate& cert);
  // Adds every certificate of text; true when there was at least one.
  bool AppendCertsFromPEM(std::string_view text);
  size_t Len() const;
  std::vector<X509Certificate> Certs() const;

  // The library's store over the same certificates.
  x509_store_st* NativeStore() const noexcept { return store_; }

 private:
  mutable std::mutex mu_;
  std::vector<X509Certificate> certs_;
  std::set<std::string> raws_;
  x509_store_st* store_;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// The system's root store, read into a new pool: SSL_CERT_FILE when set,
// else the distribution's bundle file. An error when no file gives any
// certificate.
Result<CertPoolPtr> SystemCertPool();

struct VerifyOptions {
  // Name (or IP literal) the leaf must be valid for; empty: no name check.
  std::string DNSName;
  std::vector<X509Certificate> Intermediates;
  // Null: the system's roots.
  CertPoolPtr Roots;
  // Unset: the local clock.
  std::optional<SystemTime> CurrentTime;
};

// Checks leaf as a TLS client checks a server: a chain to one of the roots
// (a root may be any certificate of the pool, self-signed or not), dates,
// server use and the name. Errors read "x509: ...".
Status Verify(const X509Certificate& leaf, const VerifyOptions& opts);

// Lower-case hex of the SHA-256 of data.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace krav::component::tls
