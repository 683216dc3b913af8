/*
 * Puts TLS over an already dialed stream and completes the handshake before handing it on, so
 * callers get a stream ready for use; the address serves the error texts alone.
 */
#include "adapter/outbound/proxy_handshake.hpp"

#include "component/tls/client.hpp"

namespace krav::adapter::outbound {

awaitable<Result<StreamConnPtr>> clientTLS(ContextPtr ctx, StreamConnPtr c, component::tls::ConfigPtr config,
                                           std::string addr) {
  if (!config) co_return c;
  auto tc = component::tls::Client(c, config);
  if (!tc.ok()) co_return wrapf(tc.error(), "{} connect error: {}", addr, tc.error());
  if (auto st = co_await (*tc)->Handshake(ctx); !st.ok())
    co_return wrapf(st.error(), "{} connect error: {}", addr, st.error());
  co_return StreamConnPtr(*tc);
}

}  // namespace krav::adapter::outbound
