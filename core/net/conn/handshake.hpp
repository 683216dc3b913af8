// Binding a protocol handshake to a cancellable context.
//
// A handshake that waits on its connection cannot watch a context by itself.
// SetupContextForConn closes the connection when the context ends, which
// breaks the handshake off, and lets the caller report why the context ended
// instead of the failure the close caused.
//
//   auto done = SetupContextForConn(ctx, conn);
//   Error err = co_await RunHandshake(conn);
//   co_await done(&err);  // on every way out of the handshake
//
// Use it only with contexts that can end at all.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

#include <functional>

namespace krav::net {

// Ends the binding. When the context ended first, it waits until the
// connection is closed and then overwrites *err (when err is given) with the
// context's reason, whatever it held; otherwise *err stays as it is. The
// wait is a suspension of the calling coroutine, never of its thread: the
// close runs on the thread that ends the context and takes a moment only.
// Calling it again does the same without waiting anew.
using HandshakeDone = std::function<awaitable<void>(Error* err)>;

HandshakeDone SetupContextForConn(ContextPtr ctx, StreamConnPtr conn);

}  // namespace krav::net
