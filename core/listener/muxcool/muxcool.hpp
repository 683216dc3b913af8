// The Mux.Cool server of the VMess engine: one client stream carries many
// sub-connections, each a run of frames under a 2-byte session id (new,
// keep, end, keep-alive). TCP sub-connections become streams of the bridge,
// UDP ones packet flows whose datagrams carry their addresses in the
// frames; session 0 with a UDP "new" frame is XUDP (transport/vmess
// xudp_frame.hpp), served the same way. Reached through the bridge's
// "v1.mux.cool" name (VMess) and VLESS command 3.
//
// Frames of all sub-connections are read by one loop: a sub-stream whose
// reader stalls holds the others back (there is no per-stream window in
// the protocol).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "listener/muxcool/frame.hpp"
#include "listener/sing/handler.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace krav::listener::muxcool {

// Serves one multiplexed client stream until it ends; sub-connections go
// to handler with metadata's source, additions and user. Closes conn.
awaitable<Error> Serve(std::shared_ptr<sing::ListenerHandler> handler, ContextPtr ctx, StreamConnPtr conn,
                       sing::ConnMetadata metadata);

}  // namespace krav::listener::muxcool
