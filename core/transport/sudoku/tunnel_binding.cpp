/*
 * Binds a protocol configuration to the tunnel code on both sides. The server factories settle
 * once what a listener will do: refuse nothing and hand connections on untouched, or run them
 * through a tunnel server set up from the configuration. WrapConn then turns each accepted
 * connection into a result carrying either a connection with the settings for its handshake, or
 * the mark that nothing is left to do. The dial makes the matching checks before it fills in the
 * tunnel options.
 */
#include "transport/sudoku/tunnel_binding.hpp"

#include "transport/sudoku/early.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/text.hpp"

#include <fmt/format.h>

namespace krav::transport::sudoku {

namespace {

std::shared_ptr<HTTPMaskTunnelServer> newHTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg,
                                                              bool passThrough) {
  // No tunnel server is made here, and WrapConn later takes the null configuration as its sign to
  // return the connection without settings.
  if (!cfg) return std::make_shared<HTTPMaskTunnelServer>(nullptr, nullptr);
  if (cfg->DisableHTTPMask || !httpMaskModeUsesTunnel(cfg->HTTPMaskMode))
    return std::make_shared<HTTPMaskTunnelServer>(cfg, nullptr);
  std::string seed = ServerAEADSeed(cfg->Key);
  // The replay check goes through ProcessReplayProtector() on each call with the current time, so
  // the lambda captures nothing and has no lifetime to watch.
  auto allow = [](const std::string& user, const KIPNonce& nonce) {
    return ProcessReplayProtector().allow(user, nonce, std::chrono::system_clock::now());
  };
  tunnel::TunnelServerSettings st;
  st.Mode = cfg->HTTPMaskMode;
  st.PathRoot = cfg->HTTPMaskPathRoot;
  // The seed is copied here because the early handshake below still needs it; both must use the
  // same one.
  st.AuthKey = seed;
  st.PassThroughOnReject = passThrough;
  st.EarlyHandshake =
      NewHTTPMaskServerEarlyHandshake(newHTTPMaskEarlyCodecConfig(*cfg, seed), cfg->tableCandidates(), allow);
  return std::make_shared<HTTPMaskTunnelServer>(cfg, tunnel::NewTunnelServer(std::move(st)));
}

}  // namespace

bool httpMaskModeUsesTunnel(std::string_view mode) {
  std::string m(trimSpace(mode));
  // Only ASCII letters are folded, so " WS " matches as "ws" whatever the locale.
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg) {
  return newHTTPMaskTunnelServer(std::move(cfg), false);
}

std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServerWithFallback(std::shared_ptr<const ProtocolConfig> cfg) {
  return newHTTPMaskTunnelServer(std::move(cfg), true);
}

awaitable<WrapResult> HTTPMaskTunnelServer::WrapConn(StreamConnPtr c) {
  WrapResult out;
  if (!c) {
    out.handled = true;
    out.err = errorf("nil conn");
    co_return out;
  }
  if (!cfg_) {
    out.conn = c;
    co_return out;
  }
  if (!ts_) {
    out.conn = c;
    out.cfg = *cfg_;
    co_return out;
  }
  auto r = co_await ts_->HandleConn(c);
  if (r.err) {
    out.handled = true;
    out.err = r.err;
    co_return out;
  }
  if (r.outcome == tunnel::HandleOutcome::PassThrough) {
    out.conn = r.conn;
    out.cfg = *cfg_;
  } else if (r.outcome == tunnel::HandleOutcome::Tunnel) {
    out.conn = r.conn;
    // The settings are shared and const, so the changes go into a copy: the mask is already off
    // this connection, and the handshake gets at least 15 seconds (5 becomes 15, 20 stays).
    ProtocolConfig inner = *cfg_;
    inner.DisableHTTPMask = true;
    if (inner.HandshakeTimeoutSeconds < 15) inner.HandshakeTimeoutSeconds = 15;
    out.cfg = std::move(inner);
  } else {
    // Any other outcome leaves no connection to pass on, so the caller must test handled before it
    // uses conn.
    out.handled = true;
  }
  co_return out;
}

awaitable<Result<StreamConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string serverAddress,
                                                    const ProtocolConfig* cfg, tunnel::TunnelDialFunc dial,
                                                    tunnel::AsyncConnStep upgrade) {
  if (!cfg) co_return errorf("config is required");
  if (cfg->DisableHTTPMask) co_return errorf("http mask is disabled");
  if (!httpMaskModeUsesTunnel(cfg->HTTPMaskMode))
    co_return errorf("http-mask-mode={:?} does not use http tunnel", cfg->HTTPMaskMode);
  tunnel::TunnelDialOptions o;
  // Without an upgrade step no early handshake is prepared, and a failure to prepare one ends the
  // dial before any connection is attempted.
  if (upgrade) {
    auto early = newClientHTTPMaskEarlyHandshake(*cfg);
    if (!early.ok()) co_return early.error();
    o.EarlyHandshake = *early;
  }
  o.Mode = cfg->HTTPMaskMode;
  o.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  o.HostOverride = cfg->HTTPMaskHost;
  o.PathRoot = cfg->HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg->Key);
  o.Upgrade = std::move(upgrade);
  o.Multiplex = cfg->HTTPMaskMultiplex;
  o.DialContext = std::move(dial);
  co_return co_await tunnel::DialTunnel(std::move(ctx), std::move(serverAddress), std::move(o));
}

}  // namespace krav::transport::sudoku
