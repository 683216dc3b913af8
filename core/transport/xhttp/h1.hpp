// XHTTP over HTTP/1.1: the client transport (keep-alive connections over
// the stream the TLS step returns, streamed request bodies chunked) and
// the server front that turns each request of a connection into an
// exchange of the handler (answers chunked, so a long answer streams).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/xhttp/server.hpp"
#include "transport/xhttp/transport.hpp"

#include <chrono>

namespace krav::transport::xhttp {

// Idle connections are closed after idleTimeout (300 seconds by default).
RoundTripperPtr NewH1Transport(DialRawFunc dial, WrapTLSFunc tls,
                               std::chrono::milliseconds idleTimeout = std::chrono::seconds(300));

// Serves HTTP/1.1 on conn with the handler until the connection ends.
awaitable<void> ServeH1(StreamConnPtr conn, ServerHandlerPtr handler);

}  // namespace krav::transport::xhttp
