// XHTTP over HTTP/2: the client transport (prior knowledge over the stream
// the TLS step returns, PING health checks) and the server front that
// turns each HTTP/2 request into an exchange of the handler.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/h2/h2.hpp"
#include "transport/xhttp/server.hpp"
#include "transport/xhttp/transport.hpp"

#include <chrono>
#include <functional>

namespace krav::transport::xhttp {

// keepAlive: negative never pings, zero pings after 45 seconds of silence.
RoundTripperPtr NewH2Transport(DialRawFunc dial, WrapTLSFunc tls, std::chrono::seconds keepAlive);

// Serves HTTP/2 (prior knowledge) on conn with the handler until it ends.
awaitable<void> ServeH2(StreamConnPtr conn, ServerHandlerPtr handler);
// Serves one request of an HTTP/2 session another front runs.
awaitable<void> ServeH2Stream(ServerHandlerPtr handler, h2::StreamPtr s);

}  // namespace krav::transport::xhttp
