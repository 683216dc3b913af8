// h2mux sessions over HTTP/2 (see h2mux.cpp).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/smux/session.hpp"

#include <functional>

namespace krav::transport::smux {

// The client side over a carrier.
Result<SessionPtr> NewH2MuxClient(StreamConnPtr carrier);
// The server side: serve runs for every stream until it ends.
awaitable<void> ServeH2Mux(StreamConnPtr carrier, std::function<awaitable<void>(StreamConnPtr)> serve);

}  // namespace krav::transport::smux
