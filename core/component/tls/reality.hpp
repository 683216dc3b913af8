// The REALITY client: a fingerprinted TLS 1.3 handshake whose session id
// carries a token only the proxy server can open (sealed under a key agreed
// from the hello's own X25519 share and the server's long-term public key).
// The server proves that it opened it with a throw-away Ed25519 certificate
// whose signature is an HMAC under the same key. Without the proof the
// connection is not used: it makes one browser-like request, lingers a few
// seconds and is closed, and the dial fails.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/tls/x509.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/hello.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // a shorter id comes padded with zero bytes
  bool SupportX25519MLKEM768 = false;   // false: the hello must not offer the hybrid group
};

// "REALITY authentication failed": the server gave no proof (the fallback
// request then owns the connection).
const Error& ErrRealityAuthFailed();

// The whole client side over a connected stream. On an error the stream
// stays with the caller, except after ErrRealityAuthFailed().
awaitable<Result<utls::UConnPtr>> GetRealityConn(ContextPtr ctx, StreamConnPtr conn, std::string serverName,
                                                 const RealityConfig& config, utls::HelloFingerprint fp);

// The verifier of one handshake attempt, installed as the connection's
// VerifyConnection.
struct realityVerifier {
  utls::UConn* conn = nullptr;  // not owned: the connection owns the verifier
  std::string serverName;
  std::vector<uint8_t> authKey;  // the shared secret, then the derived key in its place
  bool verified = false;

  ::krav::Status VerifyConnection(const utls::ConnectionState& st);
};

// Steps of one attempt on a prepared hello: the token is sealed into the
// session id of conn's raw hello and the derived key is stored in
// v.authKey. Exposed for the tests of unusual key shares.
::krav::Status SealRealityHello(utls::UConn& conn, const RealityConfig& config, realityVerifier& v);

// One browser-like HTTP/2 GET on the failed connection, then a short
// linger; the connection is closed on every way out. Runs as its own task.
awaitable<void> realityClientFallback(utls::UConnPtr conn, std::string serverName, utls::HelloFingerprint fp);

namespace detail {

// Test knobs, process-wide.
struct RealityTestHooks {
  // Roots of the ordinary verification; null: the system's roots.
  CertPoolPtr Roots;
  // The bound of the whole fallback.
  Clock::duration FallbackDeadline = std::chrono::seconds(30);
  // The linger is this unit times a whole number in 5..14.
  Clock::duration LingerUnit = std::chrono::seconds(1);
  // Called when a fallback ends, after the connection was closed.
  std::function<void()> OnFallbackDone;
};
void SetRealityTestHooks(RealityTestHooks hooks);

}  // namespace detail

}  // namespace krav::component::tls
