// Relay: joins two stream connections and copies both directions until both
// have ended.
//
// A direction that ends normally shuts only its destination's write side
// (the whole destination when it cannot half-close); one that fails closes
// its destination, which ends the other direction at its next read or
// write. No deadline, no idle timer, no report: byte counting belongs to the
// wrappers the caller puts around the connections.
#pragma once

#include "common/conn.hpp"

namespace krav::net {

// Copies left to right in the calling task and right to left in one task
// started on the caller's executor; returns when both have ended, after
// closing left and then right (also when it unwinds).
awaitable<void> Relay(StreamConnPtr left, StreamConnPtr right);

}  // namespace krav::net
