// The core's certificate policy: the process-wide pool of trusted roots,
// the built-in bundle, pinning of a certificate by its SHA-256 fingerprint,
// and GetTLSConfig, which completes every outbound TLS client configuration.
#pragma once

#include "common/result.hpp"
#include "component/tls/config.hpp"
#include "component/tls/x509.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::ca {

// What GetTLSConfig completes a configuration with.
struct Option {
  // Null: a new empty configuration.
  tls::ConfigPtr TLSConfig;
  // The pinned fingerprint, or empty.
  std::string Fingerprint;
  // Trust only the built-in bundle.
  bool ZeroTrust = false;
  // A client certificate and its key, each PEM text or a file path.
  std::string Certificate;
  std::string PrivateKey;
};

// The certificate switches, read once at start; given explicitly so tests
// do not depend on the environment.
struct Settings {
  bool DisableEmbedCA = false;   // DISABLE_EMBED_CA
  bool DisableSystemCA = false;  // DISABLE_SYSTEM_CA
  // The built-in bundle (PEM). This platform ships no bundle of its own:
  // the distribution's root bundle file stands in for it.
  std::function<std::string()> BuiltinCertificates;
  // The system's root store; an error leaves the pool without them.
  std::function<Result<tls::CertPoolPtr>()> SystemRoots;

  static Settings FromProcess();
};

// Start-up (and tests): replaces the switches and the bundle and forgets
// the current pool and the zero-trust pool. Without a call the process
// settings are used.
void Init(Settings settings);

// The built-in bundle's text as the current settings give it.
std::string BuiltinCertificates();

Result<tls::ConfigPtr> GetTLSConfig(Option o);

// Adds PEM certificates (or one DER certificate) to the current pool.
Status AddCertificate(std::string_view text);
// A fresh pool: drops every certificate added since the last reset.
void ResetCertificate();
tls::CertPoolPtr GetCertPool();

// The pool that ZeroTrust configurations trust: exactly the built-in
// bundle. Empty (trusting nothing) when the bundle has no certificate.
tls::CertPoolPtr ZeroTrustCertPool();

// A pin of one certificate of a presented chain.
class FingerprintVerifier {
 public:
  FingerprintVerifier(std::string pin, std::function<tls::SystemTime()> time)
      : pin_(std::move(pin)), time_(std::move(time)) {}

  // peer: leaf first. A pinned leaf is accepted as it is; a pinned
  // intermediate or root must be a valid issuer of the leaf for name.
  Status Verify(const std::vector<tls::X509Certificate>& peer, std::string_view name) const;

 private:
  std::string pin_;  // 32 bytes
  std::function<tls::SystemTime()> time_;
};

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint,
                                                   std::function<tls::SystemTime()> time);

}  // namespace krav::component::ca
