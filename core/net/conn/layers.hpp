// Searches through the layers of a stream connection: the helpers that ask
// "the first layer that says so", following Upstream() from the outside in.
#pragma once

#include "common/conn.hpp"

namespace krav::net {

// Whether the connection still has to send its handshake: the answer of the
// first layer that gives one; false when no layer does.
bool NeedHandshake(const StreamConn& conn);

// Shuts the write side at the first layer that can (CloseWrite follows
// Upstream() by default); closes the connection completely when no layer
// can. Other errors of the shutdown are ignored.
void closeWrite(StreamConn& conn);

// The first layer that can tell its client that the connection failed
// (OffersHandshakeFailure); null when none can.
StreamConnPtr HandshakeFailureLayer(const StreamConnPtr& conn);

}  // namespace krav::net
