// The CONNECT-IP request over HTTP/2 on transport/h2: a plain CONNECT with
// the service's fields (no :scheme or :path), the packets as DATAGRAM
// capsules in the request and response bodies (CapsuleIpConn).
#pragma once

#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/masque/ip_conn.hpp"

#include <functional>
#include <string>

namespace krav::transport::masque {

// A TLS connection to the server, its handshake done and bounded by the
// context; the adapter's dial through its dialer.
using TlsDialFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr)>;

// ctx bounds the set-up only; the tunnel lives until it is closed or its
// stream ends. pingInterval: a PING after that long without a frame.
awaitable<Result<Tunnel>> ConnectTunnelH2(ContextPtr ctx, TlsDialFunc dial, std::string uriTemplate,
                                          std::chrono::seconds pingInterval = std::chrono::seconds(30));

}  // namespace krav::transport::masque
