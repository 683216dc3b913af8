/*
 * Opens streams for the core's own traffic by acting as an inbound client of the tunnel. New
 * stores the tunnel and registers DialInner, so each HTTP dial loads the current tunnel and passes
 * through HandleTcp.
 */
#include "listener/inner/inner.hpp"

#include "common/async.hpp"
#include "common/atomic/atomic.hpp"
#include "common/metadata.hpp"
#include "component/http/http.hpp"
#include "net/deadline/pipe.hpp"

namespace krav::listener::inner {

namespace {

atomic::TypedValue<TunnelPtr>& tunnelRef() {
  static atomic::TypedValue<TunnelPtr> t;
  return t;
}

awaitable<void> Handle(TunnelPtr tunnel, StreamConnPtr conn, Metadata metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

awaitable<Result<StreamConnPtr>> DialInner(ContextPtr, std::string address, std::string specialProxy) {
  co_return HandleTcp(GetTunnel(), address, specialProxy);
}

}  // namespace

void New(TunnelPtr tunnel) {
  tunnelRef().Store(std::move(tunnel));
  component::http::SetInnerDialer(&DialInner);
}

TunnelPtr GetTunnel() { return tunnelRef().Load(); }

Result<StreamConnPtr> HandleTcp(TunnelPtr tunnel, std::string_view address, std::string_view proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");

  Metadata metadata;
  metadata.NetWork = NetWork::TCP;
  metadata.Type = Type::INNER;
  metadata.DNSMode = DNSMode::Normal;
  metadata.Process = std::string(kInnerProcess);
  if (!proxy.empty()) metadata.SpecialProxy = std::string(proxy);
  // Parsed before the pipe is made, so a bad address returns without starting a task.
  if (auto err = metadata.SetRemoteAddress(address)) return err;

  auto [near, far] = net::deadline::Pipe();
  // Runs apart from the caller, who gets near at once; a later dial failure cannot appear in this
  // Result.
  Spawn(Handle(std::move(tunnel), std::move(far), std::move(metadata)), "inner connection");
  return near;
}

}  // namespace krav::listener::inner
