// Relay: joins two stream connections and copies both directions until both
// have ended.
//
// A direction that ends normally shuts only its destination's write side
// (the whole destination when it cannot half-close); the other direction
// then has the half-close time to end too, after which both connections
// close. A direction that fails closes both connections at once; when its
// peer reset the connection, both are closed with a reset (SO_LINGER 0), so
// a cut-off transfer never looks complete at the other end. No idle timer,
// no report: byte counting belongs to the wrappers the caller puts around
// the connections.
#pragma once

#include "common/conn.hpp"

#include <chrono>

namespace krav::net {

inline constexpr std::chrono::seconds kDefaultHalfCloseTimeout{30};

// Closes conn so that its peer sees a reset, not an orderly end: on the
// plain socket at the bottom of its layers, SO_LINGER with a zero time
// (what waits to be sent is dropped); on a pipe, an abort its other end
// reads as a reset. From any thread.
void CloseAborting(StreamConn& conn);

// The half-close time of every relay started from then on (tests shorten it).
void SetHalfCloseTimeout(Clock::duration d);
Clock::duration HalfCloseTimeout();

// Copies left to right in the calling task and right to left in one task
// started on the caller's executor; returns when both have ended, after
// closing left and then right (also when it unwinds).
awaitable<void> Relay(StreamConnPtr left, StreamConnPtr right);

}  // namespace krav::net
