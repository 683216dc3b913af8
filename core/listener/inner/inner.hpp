// Connections of the core's own (provider and geodata downloads, fallbacks
// of protocol servers) routed through the tunnel like client traffic, marked
// with inbound type Inner.
#pragma once

#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <string>
#include <string_view>

namespace krav::listener::inner {

// The core's name as the source of its own connections.
inline constexpr std::string_view kInnerProcess = "pardex";

// Stores the process-wide tunnel reference (replaced whole) and lets the
// core's HTTP client dial through it.
void New(TunnelPtr tunnel);
// The reference New stored; null before the first call.
TunnelPtr GetTunnel();

// A stream to address ("host:port") through tunnel, to the proxy named
// proxy when it is not empty. The tunnel gets the other end of an in-memory
// pipe on a task of its own. Fails with "tunnel uninitialized" without a
// tunnel.
Result<StreamConnPtr> HandleTcp(TunnelPtr tunnel, std::string_view address, std::string_view proxy);

}  // namespace krav::listener::inner
