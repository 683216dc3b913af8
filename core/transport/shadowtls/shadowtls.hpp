// The shadow-tls plug-in of ss: the settings made from the plug-in's
// options, and the TLS handshake the ShadowTLS client runs with them (the
// fingerprinting engine, plain or imitating a browser).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <string>
#include <vector>

namespace krav::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// What creation checks of the settings.
Status CheckOption(const ShadowTLSOption& o);

// The ShadowTLS stream over conn (handshake done), or the first error.
awaitable<Result<StreamConnPtr>> NewShadowTLS(ContextPtr ctx, StreamConnPtr conn, const ShadowTLSOption& o);

}  // namespace krav::transport::shadowtls
