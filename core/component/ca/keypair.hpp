// Certificates and keys named by configuration texts: the PEM text itself
// or a file path (resolved against the home directory, safe paths only).
// Files are watched, and a renewed pair takes effect without a restart.
#pragma once

#include "common/result.hpp"
#include "component/ca/watcher.hpp"
#include "component/tls/x509.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

namespace krav::component::ca {

// Gives the current certificate; a certificate handed out stays valid for
// its holder after a reload.
class KeyPairLoader {
 public:
  virtual ~KeyPairLoader() = default;
  virtual Result<tls::CertificatePtr> Current() const = 0;
};
using KeyPairLoaderPtr = std::shared_ptr<KeyPairLoader>;

// A pair read from two files and read again when either changes. A failed
// re-read keeps the last good pair and is not reported.
class WatchedKeyPairLoader final : public KeyPairLoader {
 public:
  WatchedKeyPairLoader(std::string certPath, std::string keyPath, tls::CertificatePtr cert);
  ~WatchedKeyPairLoader() override;

  Result<tls::CertificatePtr> Current() const override;
  // Starts watching both files; an error leaves the loader without reloads.
  Status Watch();
  // Reads both files again; the current pair changes only on success.
  void Reload();
  // Re-reads done so far, failed ones included.
  uint64_t Reloads() const { return reloads_.load(); }
  bool Watching() const { return watcher_ != nullptr; }

  const std::string certPath;
  const std::string keyPath;

 private:
  mutable std::shared_mutex mu_;
  tls::CertificatePtr cert_;
  std::atomic<uint64_t> reloads_{0};
  FileWatcherPtr watcher_;
};

// Both texts empty: a fresh self-signed RSA pair. PEM texts are parsed
// once; otherwise both are file paths and the loader watches them.
Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);

// A pool of the PEM certificates of text or of the file it names. A file
// without certificates gives an error (an empty pool would accept nothing
// without saying why).
Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  std::string Fingerprint;
};
// keyType: "rsa" (2048 bits), "ed25519", "p256", "p384"; anything else
// (also upper case) is "rsa". Serial 1, valid a year either side of now.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

// 64 lower-case hex digits: the SHA-256 of der.
std::string CalculateFingerprint(std::span<const uint8_t> der);
std::string CalculateFingerprint(std::string_view der);

}  // namespace krav::component::ca
