// XHTTP over HTTP/3: the client transport on QUIC connections from the
// adapter's dial hook, and the server front that turns each HTTP/3
// request of an accepted QUIC connection into an exchange of the handler.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "transport/quic/quic.hpp"
#include "transport/xhttp/server.hpp"
#include "transport/xhttp/transport.hpp"

#include <chrono>

namespace krav::transport::xhttp {

// keepAlive: negative never pings, zero pings after 10 seconds of quiet.
RoundTripperPtr NewH3Transport(DialQUICFunc dial, std::chrono::seconds keepAlive);

// The QUIC settings the transport dials with.
quic::Config H3ClientSettings(std::chrono::seconds keepAlive);

// The QUIC transport settings of a listener serving ServeH3.
quic::Config H3ServerSettings();

// Serves HTTP/3 on an accepted connection (ALPN "h3") with the handler
// until the connection ends.
awaitable<void> ServeH3(quic::ConnPtr conn, ServerHandlerPtr handler);

}  // namespace krav::transport::xhttp
