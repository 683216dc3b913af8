// A listener that runs a handshake on every accepted connection, each on a
// task of its own, and hands out only the connections whose handshake
// succeeded, in the order they finish.
//
// A finished connection waits until an Accept takes it (there is no queue
// that could fill up with unclaimed connections) or until the listener is
// closed, which closes it. Close breaks off the handshakes in progress
// through the context they were given.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"

#include <chrono>
#include <exception>
#include <functional>

namespace krav::net {

// The handshake: the connection to hand out, or an error, which closes the
// accepted connection.
using HandshakeFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, StreamConnPtr conn)>;
// Told of an exception that escaped a handshake or a close; the listener goes on.
using PanicLogFunc = std::function<void(std::exception_ptr failure)>;

// How long one handshake may take before its context ends: the peers are
// not authenticated yet, so a silent one must not hold its task forever.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

// ctx bounds the listener's handshakes; handle gets a child of it that also
// ends after handshakeTimeout (zero or less: no limit of the listener's own,
// for handshake functions that bound themselves). panicLog may be empty.
// Nothing runs until the first Accept.
StreamListenerPtr NewHandleContextListener(ContextPtr ctx, StreamListenerPtr listener, HandshakeFunc handle,
                                           PanicLogFunc panicLog,
                                           Clock::duration handshakeTimeout = kDefaultHandshakeTimeout);

}  // namespace krav::net
