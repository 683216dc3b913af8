/*
 * Turns two configuration texts into a TLS key pair, and one text into a pool of certificates,
 * reading each text as PEM first and as a file path second. A pair given as PEM or generated goes
 * into a loader that never changes; a pair from files goes into one whose file watcher calls
 * Reload from another thread. There cert_ is shared between Reload and Current under mu_. When
 * both readings fail, the error names both causes.
 */
#include "component/ca/keypair.hpp"

#include "common/path.hpp"
#include "component/tls/openssl_util.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace krav::component::ca {
namespace {

// An empty file gives an empty text, not an error: copying nothing marks ss as failed, but only
// the state of in is tested.
Result<std::string> ReadKeyFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errorf("open {}: {}", file, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errorf("read {}: {}", file, std::strerror(errno));
  return ss.str();
}

// Stops at the first failing step, the certificate file before the key file. The result is shared
// and const, so whoever holds it is unaffected when a loader later swaps in another one.
Result<tls::CertificatePtr> LoadPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto c = ReadKeyFile(certPath);
  if (!c) return c.error();
  auto k = ReadKeyFile(keyPath);
  if (!k) return k.error();
  auto pair = tls::X509KeyPair(*c, *k);
  if (!pair) return pair.error();
  return tls::CertificatePtr(std::make_shared<const tls::Certificate>(std::move(*pair)));
}

// Needs no lock, as cert_ is set once and then only copied out.
class FixedKeyPairLoader final : public KeyPairLoader {
 public:
  explicit FixedKeyPairLoader(tls::CertificatePtr cert) : cert_(std::move(cert)) {}
  Result<tls::CertificatePtr> Current() const override { return cert_; }

 private:
  tls::CertificatePtr cert_;
};

Error CombinedError(const Error& formatErr, const Error& pathErr) {
  return wrapf(pathErr, "parse certificate failed, maybe format error:{}, or path error: {}", formatErr, pathErr);
}

}  // namespace

WatchedKeyPairLoader::WatchedKeyPairLoader(std::string certPath_, std::string keyPath_, tls::CertificatePtr cert)
    : certPath(std::move(certPath_)), keyPath(std::move(keyPath_)), cert_(std::move(cert)) {}

WatchedKeyPairLoader::~WatchedKeyPairLoader() {
  // The callback holds a bare pointer to this loader, so the watcher has to stop before the fields
  // that Reload uses are destroyed.
  if (watcher_) watcher_->Close();
}

Result<tls::CertificatePtr> WatchedKeyPairLoader::Current() const {
  std::shared_lock lock(mu_);
  return cert_;
}

void WatchedKeyPairLoader::Reload() {
  // Held while the files are read as well, so two re-reads cannot store their results in the wrong
  // order; Current waits meanwhile.
  std::unique_lock lock(mu_);
  auto loaded = LoadPairFiles(certPath, keyPath);
  if (loaded) cert_ = std::move(*loaded);
  reloads_.fetch_add(1);
}

Status WatchedKeyPairLoader::Watch() {
  // The watcher must not keep the loader alive: releasing the loader stops it.
  auto* self = this;
  auto w = NewFileWatcher({certPath, keyPath}, [self] { self->Reload(); });
  if (!w) return w.error();
  // A change may call Reload before this assignment, so Reload must not rely on watcher_.
  watcher_ = *w;
  return Status{};
}

Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
  std::string c(certificate);
  std::string k(privateKey);
  if (c.empty() && k.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return pair.error();
    c = pair->CertificatePEM;
    k = pair->PrivateKeyPEM;
  }
  auto parsed = tls::X509KeyPair(c, k);
  if (parsed)
    return KeyPairLoaderPtr(std::make_shared<FixedKeyPairLoader>(
        std::make_shared<const tls::Certificate>(std::move(*parsed))));

  std::string certPath = homePaths().Resolve(c);
  std::string keyPath = homePaths().Resolve(k);
  Error pathErr;
  tls::CertificatePtr loaded;
  if (!IsSafePath(certPath)) {
    pathErr = ErrNotSafePath(certPath);
  } else if (!IsSafePath(keyPath)) {
    pathErr = ErrNotSafePath(keyPath);
  } else {
    auto r = LoadPairFiles(certPath, keyPath);
    if (r) loaded = *r;
    else pathErr = r.error();
  }
  if (pathErr) return CombinedError(parsed.error(), pathErr);

  auto loader = std::make_shared<WatchedKeyPairLoader>(certPath, keyPath, std::move(loaded));
  (void)loader->Watch();  // without a watcher the pair just is not reloaded
  return KeyPairLoaderPtr(loader);
}

Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto pool = std::make_shared<tls::CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  Error formatErr = errorf("invalid certificate: {}", certificate);
  std::string p = homePaths().Resolve(certificate);
  Error loadErr;
  if (!IsSafePath(p)) {
    loadErr = ErrNotSafePath(p);
  } else {
    auto text = ReadKeyFile(p);
    if (!text) loadErr = text.error();
    else if (pool->AppendCertsFromPEM(*text)) return pool;
    else loadErr = errorf("no certificate found in {}", p);
  }
  return CombinedError(formatErr, loadErr);
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EVP_PKEY* key = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Ed25519 does its own hashing, and X509_sign wants a null digest for it.
    md = nullptr;
  } else if (keyType == "p256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (keyType == "p384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    // The bit count goes through a variadic call that reads a size_t, so a plain int could have
    // the wrong width.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  if (key == nullptr) return errorf("generate key: {}", tls::LastSslError());
  auto pkey = tls::PrivateKey::Adopt(key);
  EVP_PKEY_free(key);

  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return errorf("create certificate: {}", tls::LastSslError());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // The plain system clock: the pair must be usable on a machine whose
  // clock is the only one there is.
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // 8760 hours are 31,536,000 seconds, or 365 days. Starting a year back keeps the pair valid for
  // a peer whose clock runs behind.
  constexpr long kYear = 8760L * 3600L;
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -kYear, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, kYear, &now);
  // Subject and issuer each take their own copy of the name, so it can be freed right after.
  X509_NAME* empty = X509_NAME_new();
  X509_set_subject_name(x.get(), empty);
  X509_set_issuer_name(x.get(), empty);
  X509_NAME_free(empty);
  X509_set_pubkey(x.get(), pkey.Native());
  // The signature covers the fields above, so it comes after all of them are set. X509_sign
  // returns the signature's size, and 0 on failure.
  if (X509_sign(x.get(), pkey.Native(), md) <= 0) return errorf("sign certificate: {}", tls::LastSslError());

  auto cert = tls::X509Certificate::Adopt(x.get());
  auto keyPem = pkey.PKCS8PEM();
  if (!keyPem) return keyPem.error();
  RandomKeyPair out;
  out.CertificatePEM = cert.PEM();
  out.PrivateKeyPEM = std::move(*keyPem);
  out.Fingerprint = CalculateFingerprint(cert.Raw());
  return out;
}

std::string CalculateFingerprint(std::span<const uint8_t> der) { return tls::Sha256Hex(der); }

std::string CalculateFingerprint(std::string_view der) {
  return tls::Sha256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

}  // namespace krav::component::ca
