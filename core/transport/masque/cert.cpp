/*
 * Prepares both sides of the tunnel's TLS identity. The two parsers turn base64 text into owned EC
 * keys. PrepareTlsConfig wraps the client's key in a fresh self-signed certificate from
 * GenerateCert and, unless told to be insecure, installs a callback that hands the server's
 * certificates to CheckPinnedKey. The keys passed in stay the caller's: the configuration takes
 * references of its own and can outlive them.
 */
#include "transport/masque/cert.hpp"

#include "common/structure/text.hpp"

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <string>

namespace krav::transport::masque {

namespace {

struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// Picks a hash about as wide as the curve: 256 bits give SHA-256, 384 give SHA-384 and 521 give
// SHA-512.
const EVP_MD* digestForKey(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  if (bits > 384) return EVP_sha512();
  if (bits > 256) return EVP_sha384();
  return EVP_sha256();
}

}  // namespace

Result<EvpKey> ParsePrivateKey(std::string_view base64) {
  auto der = structure::text::DecodeBase64(base64);
  if (!der) return wrapf(der.error(), "failed to decode private key: {}", der.error().Message());
  const unsigned char* p = der->data();
  EvpKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size())));
  // The decoder moves p past what it read, so a p short of the end means trailing bytes, which are
  // refused.
  if (!key || p != der->data() + der->size())
    return errorf("failed to parse private key: x509: failed to parse EC private key");
  return key;
}

Result<EvpKey> ParsePublicKey(std::string_view base64) {
  auto der = structure::text::DecodeBase64(base64);
  if (!der) return wrapf(der.error(), "failed to decode public key: {}", der.error().Message());
  const unsigned char* p = der->data();
  EvpKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size()) return errorf("failed to parse public key: x509: malformed public key");
  // SubjectPublicKeyInfo can hold other kinds of key, such as RSA, so the type needs its own check
  // here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return errorf("failed to assert public key as ECDSA");
  return key;
}

Result<std::vector<uint8_t>> GenerateCert(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return errorf("x509: only ECDSA keys are supported");
  CertPtr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 60 * 60) || X509_set_pubkey(x.get(), key) != 1)
    return errorf("x509: failed to build certificate");
  if (X509_sign(x.get(), key, digestForKey(key)) <= 0) return errorf("x509: failed to sign certificate");
  // The first call measures and the second writes. The second also advances the pointer it is
  // given, hence the separate out instead of der's own.
  const int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return errorf("x509: failed to encode certificate");
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(x.get(), &out);
  return der;
}

Error CheckPinnedKey(std::span<const std::vector<uint8_t>> certs, EVP_PKEY* pinned) {
  // No certificate would pass a per-certificate check vacuously.
  if (certs.empty()) return errorf("x509: no valid chains built: remote endpoint presented no certificate");
  std::vector<Error> failures;
  for (const auto& der : certs) {
    const unsigned char* p = der.data();
    CertPtr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Borrowed from x, so it is valid for this turn of the loop; a certificate that failed to
    // parse ends up as a null key too.
    EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
    if (!key) {
      failures.push_back(errorf("x509: malformed certificate"));
    } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
      failures.push_back(errorf("x509: cannot verify signature: algorithm unimplemented"));
    } else if (EVP_PKEY_eq(key, pinned) != 1) {
      failures.push_back(
          errorf("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
    }
  }
  return Error::Join(std::move(failures));
}

}  // namespace krav::transport::masque

namespace krav::transport::masque {

Result<component::tls::ConfigPtr> PrepareTlsConfig(EVP_PKEY* key, EVP_PKEY* pinned, std::string serverName,
                                                   bool insecure) {
  namespace tls = component::tls;
  auto der = GenerateCert(key);
  if (!der) return errorf("failed to generate cert: {}", der.error().Message());
  auto leaf = tls::X509Certificate::ParseDER(*der);
  if (!leaf) return errorf("failed to generate cert: {}", leaf.error().Message());
  // Adopt takes over a reference, so one is added for it. This waits until the steps that can fail
  // are done, so their early returns have nothing to release.
  EVP_PKEY_up_ref(key);
  tls::Certificate cert;
  cert.Chain = {*leaf};
  cert.Leaf = *leaf;
  cert.PrivateKey = tls::PrivateKey::Adopt(key);
  auto cfg = std::make_shared<tls::Config>();
  cfg->Certificates = {std::move(cert)};
  cfg->ServerName = std::move(serverName);
  cfg->NextProtos = {"h3"};
  // The pin replaces the chain and the name.
  cfg->InsecureSkipVerify = true;
  // With insecure set, pinned is not touched and no check of the server's key is installed.
  if (!insecure) {
    EVP_PKEY_up_ref(pinned);
    // Shared rather than unique, because a std::function needs a callable that can be copied; the
    // last copy frees the reference.
    std::shared_ptr<EVP_PKEY> pin(pinned, EVP_PKEY_free);
    cfg->VerifyPeerCertificate = [pin](const std::vector<std::string>& raws) -> Status {
      std::vector<std::vector<uint8_t>> certs;
      for (const auto& r : raws) certs.emplace_back(r.begin(), r.end());
      if (Error e = CheckPinnedKey(certs, pin.get())) return e;
      return Status{};
    };
  }
  return cfg;
}

}  // namespace krav::transport::masque
