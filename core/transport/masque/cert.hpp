// The tunnel's TLS identities: the client's self-signed certificate made
// from its enrolled ECDSA key, and the pin that replaces chain checks: every
// certificate the server shows must carry the pinned ECDSA key.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::masque {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// Standard base64 of an SEC 1 EC private key.
Result<EvpKey> ParsePrivateKey(std::string_view base64);
// Standard base64 of a SubjectPublicKeyInfo holding an ECDSA key.
Result<EvpKey> ParsePublicKey(std::string_view base64);

// A DER certificate signed by key over its own public key: serial 0, valid
// from now for 24 hours, empty subject and issuer, no extensions.
Result<std::vector<uint8_t>> GenerateCert(EVP_PKEY* key);

// The server's certificates (DER, in the order shown) against the pinned
// key; the failures of all of them joined, one per line.
Error CheckPinnedKey(std::span<const std::vector<uint8_t>> certs, EVP_PKEY* pinned);

}  // namespace krav::transport::masque

#include "component/tls/config.hpp"

namespace krav::transport::masque {

// The tunnel's TLS client settings: the self-signed certificate of key as
// the client certificate, serverName for SNI, ALPN "h3", no chain or name
// check; unless insecure, every certificate the server shows must carry
// the pinned ECDSA key.
Result<component::tls::ConfigPtr> PrepareTlsConfig(EVP_PKEY* key, EVP_PKEY* pinned, std::string serverName,
                                                   bool insecure);

}  // namespace krav::transport::masque
