// The set-up of a proxy connection the TLS-capable clients share: TLS over
// the dialed stream when the adapter has a TLS config, then the protocol's own
// handshake on the resulting stream, both under one deadline.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/tls/config.hpp"
#include "net/conn/handshake.hpp"

#include <functional>
#include <string>

namespace krav::adapter::outbound {

// TLS over c when config is set, else c itself; a failure reads
// "<addr> connect error: <cause>" with the cause kept.
awaitable<Result<StreamConnPtr>> clientTLS(ContextPtr ctx, StreamConnPtr c, component::tls::ConfigPtr config,
                                           std::string addr);

// The protocol's step on the (TLS) stream. A plain function that returns the
// coroutine, so nothing it captures has to outlive a lambda's frame.
template <class T>
using ProtocolHandshake = std::function<awaitable<Result<T>>(StreamConnPtr stream)>;

// clientTLS, then step, under one deadline of timeout (and the end of ctx):
// when it passes, c is closed and the result is the context's reason.
template <class T>
awaitable<Result<T>> handshakeUnderDeadline(ContextPtr ctx, StreamConnPtr c, component::tls::ConfigPtr config,
                                            Clock::duration timeout, std::string addr, ProtocolHandshake<T> step) {
  auto [hctx, cancel] = Context::WithTimeout(ctx, timeout);
  auto done = net::SetupContextForConn(hctx, c);
  Result<T> out{ErrNoResult()};
  Error err;
  auto stream = co_await clientTLS(hctx, c, std::move(config), std::move(addr));
  if (!stream.ok()) {
    err = stream.error();
  } else {
    out = co_await step(std::move(*stream));
    if (!out.ok()) err = out.error();
  }
  co_await done(&err);
  cancel(Error());
  if (err) co_return err;
  co_return out;
}

}  // namespace krav::adapter::outbound
