// ShadowTLS (versions 1, 2 and 3), client side and the wire pieces a
// server needs: a real TLS handshake with a borrowed site, relayed by the
// ShadowTLS server, then the inner stream on the same TCP connection.
//
//   v1: the handshake (TLS 1.2), then the inner stream raw.
//   v2: the handshake, then application data records; the first payload
//       starts with HMAC-SHA1(password)[:8] over every byte received so far.
//   v3: the session id carries a tag over the ClientHello; the server's
//       handshake application data is XORed and tagged with HMAC_SR; data
//       goes in records tagged with HMAC_SRC (client) and HMAC_SRS (server),
//       each tag fed back into its HMAC.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/utls/engine.hpp"
#include "transport/shadowtls/frames.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::transport::shadowtls {

// Rewrites the session id of the raw ClientHello before it is sent.
using SessionIDGenerator = std::function<Status(std::vector<uint8_t>& hello)>;
// Runs a TLS client handshake over the stream (installing the generator
// when given) and returns the finished TLS connection.
using HandshakeFunc = std::function<awaitable<Result<component::utls::UConnPtr>>(
    ContextPtr ctx, StreamConnPtr conn, SessionIDGenerator gen)>;

struct ClientConfig {
  int Version = 2;
  std::string Password;
  // The borrowed site's name, for the plain request a v3 client sends when
  // the handshake was not authenticated.
  std::string Host;
  HandshakeFunc Handshake;
};

class Client {
 public:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  // The handshake over conn, then the inner stream on it.
  awaitable<Result<StreamConnPtr>> DialContextConn(ContextPtr ctx, StreamConnPtr conn) const;

 private:
  ClientConfig cfg_;
};
using ClientPtr = std::shared_ptr<const Client>;

// Fails on a version other than 1, 2 or 3, or without a handshake.
Result<ClientPtr> NewClient(ClientConfig cfg);

}  // namespace krav::transport::shadowtls
