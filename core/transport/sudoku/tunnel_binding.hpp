// The Sudoku configuration bound to the HTTP-mask tunnels: the listener's
// tunnel server (with the early handshake) and what each accepted
// connection becomes, and the client's tunnel dial.
#pragma once

#include "transport/sudoku/config.hpp"
#include "transport/sudoku/tunnel/client.hpp"
#include "transport/sudoku/tunnel/server.hpp"

#include <memory>
#include <optional>
#include <string>

namespace krav::transport::sudoku {

// "stream", "poll", "auto" and "ws", in any case and with blanks around.
bool httpMaskModeUsesTunnel(std::string_view mode);

struct WrapResult {
  StreamConnPtr conn;
  std::optional<ProtocolConfig> cfg;  // the handshake's settings
  bool handled = false;               // nothing more to do
  Error err;
};

class HTTPMaskTunnelServer {
 public:
  HTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg, tunnel::TunnelServerPtr ts)
      : cfg_(std::move(cfg)), ts_(std::move(ts)) {}
  awaitable<WrapResult> WrapConn(StreamConnPtr c);
  const tunnel::TunnelServerPtr& Server() const { return ts_; }

 private:
  std::shared_ptr<const ProtocolConfig> cfg_;
  tunnel::TunnelServerPtr ts_;
};

std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg);
std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServerWithFallback(std::shared_ptr<const ProtocolConfig> cfg);

// upgrade (may be empty) is the full handshake for when the early one did
// not finish; with it, the early handshake rides on the authorize.
awaitable<Result<StreamConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string serverAddress,
                                                    const ProtocolConfig* cfg, tunnel::TunnelDialFunc dial,
                                                    tunnel::AsyncConnStep upgrade);

}  // namespace krav::transport::sudoku
