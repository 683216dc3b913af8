// The settings of the HTTP, SOCKS and mixed listeners. Built by code; the
// configuration has no keys of its own for it.
#pragma once

#include "component/tls/server.hpp"
#include "listener/auth/auth.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace krav::listener::auth {

// REALITY server settings of a listener; on only with a private key.
struct RealityServerConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  // After bytes, bytes per second, burst bytes per second.
  std::array<uint64_t, 3> LimitFallbackUpload{};
  std::array<uint64_t, 3> LimitFallbackDownload{};
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;
  // PEM text or file paths.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
};

// The client-certificate modes of ClientAuthType.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// "request", "require-any", "verify-if-given", "require-and-verify", else
// none; a CA with none means require-and-verify.
ClientAuth ClientAuthMode(const AuthServer& config);

// Checks the TLS and REALITY settings of a listener before it opens its
// socket: "certificate is unavailable in reality", "client-auth is
// unavailable in reality"; the REALITY server is not part of this build
// yet, so asking for it fails.
Error CheckTLSSettings(const AuthServer& config);

// The listener's TLS server when it has a certificate and key (null
// without): the key-pair loader, the client-certificate mode, ALPN
// "http/1.1". The loaders' errors; an ech-key loads, then fails with
// "ech-key: serving ECH is not part of this build".
Result<component::tls::ServerContextPtr> NewTLSServer(const AuthServer& config);

}  // namespace krav::listener::auth
