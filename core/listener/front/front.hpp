// The network side shared by the VMess, VLESS and Trojan servers: one TCP
// socket per address of `listen`, each plain, TLS (certificate from the
// key-pair loader, the four client-certificate modes, ALPN per carrier
// set) or REALITY, and optionally HTTP carriers: WebSocket at `ws-path`
// over HTTP/1.1, gRPC at the service's path over HTTP/2 (TLS with "h2" or
// cleartext with prior knowledge), and for VLESS XHTTP beneath its path
// over both, ahead of the other two. A server gives its connection
// handler, the additions for it and its rule for a socket without TLS.
//
// Every client stream is bounded: without a finished TLS handshake and a
// first request (the server calls Done on the bound) within 15 s it is
// closed.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "component/tls/server.hpp"
#include "listener/config/servers.hpp"
#include "listener/safety/first_request.hpp"
#include "transport/xhttp/config.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::listener::front {

struct Settings {
  std::string Listen;  // comma-separated host:port list
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  // XHTTP, served beneath its path on HTTP/1.1 and HTTP/2 sockets.
  std::optional<transport::xhttp::Config> XHTTP;
  // Reaches the REALITY target (the core's tunnel).
  TunnelPtr Tunnel;
  // An HTTP/2 connection without a request in progress for this long is
  // closed (the HTTP server's idle time-out).
  std::chrono::milliseconds IdleTimeout{30000};
};

// The sockets and TLS keys of a server's settings record, which every
// protocol server names the same way, and the tunnel that reaches a
// REALITY target.
template <typename ServerSettings>
Settings SocketSettingsOf(const ServerSettings& s, TunnelPtr tunnel) {
  Settings fs;
  fs.Listen = s.Listen;
  fs.Certificate = s.Certificate;
  fs.PrivateKey = s.PrivateKey;
  fs.ClientAuthType = s.ClientAuthType;
  fs.ClientAuthCert = s.ClientAuthCert;
  fs.EchKey = s.EchKey;
  fs.Tunnel = std::move(tunnel);
  return fs;
}

// One client stream; bound->Done() once its first request is read (the
// bound may be null for streams that need none).
using ConnHandler =
    std::function<awaitable<void>(StreamConnPtr, adapter::inbound::Additions, safety::FirstRequestBound* bound)>;

// A socket with neither TLS nor REALITY: an error refuses it (New fails).
using PlainSocketRule = std::function<Error()>;

// The gRPC path of a service name: the name itself when it starts with
// "/", else "/" + name + "/Tun".
std::string GrpcPath(const std::string& serviceName);

class Front {
 public:
  struct State;
  explicit Front(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Build errors: the loaders', "certificate is unavailable in reality",
  // "client-auth is unavailable in reality", REALITY's, the XHTTP
  // handler's, the sockets', the plain-socket rule's. Sockets opened before a failure are closed again.
  static Result<std::shared_ptr<Front>> New(const Settings& settings, ConnHandler handler,
                                            adapter::inbound::Additions additions, PlainSocketRule plainRule,
                                            std::string kind);

  // Stops accepting on every socket; streams being served go on.
  Error Close();
  std::vector<AddrPtr> AddrList() const;
  // The TLS protocol list (tests).
  std::vector<std::string> ALPN() const;
  bool TLS() const;

 private:
  std::shared_ptr<State> s_;
};
using FrontPtr = std::shared_ptr<Front>;

}  // namespace krav::listener::front
