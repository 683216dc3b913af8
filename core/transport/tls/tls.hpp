// The client TLS layer the stream protocols share: the standard TLS client,
// a browser-shaped hello, REALITY, each optionally with Encrypted Client
// Hello, built from the options every TLS-based protocol carries.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/ech/config.hpp"
#include "component/tls/config.hpp"
#include "component/tls/reality.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::transport::tls {

struct TLSConfig {
  std::string Host;  // SNI and the name the certificate must carry
  bool SkipCertVerify = false;
  std::string FingerPrint;  // pinned certificate fingerprint
  std::string Certificate;  // client certificate, PEM text or path
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser hello to imitate; "" or "none": none
  std::vector<std::string> NextProtos;
  std::shared_ptr<component::ech::Config> ECH;
  std::optional<component::tls::RealityConfig> Reality;

  // The standard client settings, completed by the certificate policy.
  Result<component::tls::ConfigPtr> ToStdConfig() const;
};

// "REALITY is based on uTLS, please set a client-fingerprint": REALITY asked
// for without a browser hello.
const Error& ErrRealityNeedsFingerprint();

// TLS over conn with the handshake done under ctx. Nothing is sent when
// the configuration cannot work.
awaitable<Result<StreamConnPtr>> StreamTLSConn(ContextPtr ctx, StreamConnPtr conn, const TLSConfig& cfg);

// The standard settings over conn with the fingerprint name of a caller
// (WebSocket over TLS): a browser hello limited to "http/1.1" when
// websocketALPN is set, ECH from ech. The handshake is done under ctx.
awaitable<Result<StreamConnPtr>> HandshakeWith(ContextPtr ctx, StreamConnPtr conn, component::tls::ConfigPtr std,
                                               const std::string& clientFingerprint,
                                               std::shared_ptr<component::ech::Config> ech, bool websocketALPN);

}  // namespace krav::transport::tls
