// The client side: one Client per connection to a server, HTTP/2 on TLS
// (the preface from the first byte) or HTTP/3 on QUIC, every tunnel one
// CONNECT request on it. Tunnels never fail at once: a failure shows on
// the first read and on writes.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/dialer/dialer.hpp"
#include "transport/h2/h2.hpp"
#include "transport/quic/h3.hpp"
#include "transport/tls/tls.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace krav::transport::trusttunnel {

struct ClientOptions {
  std::shared_ptr<::krav::Dialer> Dialer;
  // The adapter's dialer options, asked at each QUIC dial; unset: none.
  std::function<component::dialer::Options()> DialOptions;
  std::string Server;  // host:port
  std::string Username, Password;
  tls::TLSConfig TLSConfig;
  // HTTP/3 over QUIC instead of HTTP/2 over TLS, with this congestion
  // controller (empty: the QUIC layer's own) and initial window (packets;
  // 0: 32).
  bool QUIC = false;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
};

// How long a tunnel waits for the server's answer.
inline constexpr auto kResponseLimit = std::chrono::seconds(5);
// A health check runs after this long without a good answer.
inline constexpr auto kHealthCheckPeriod = std::chrono::seconds(7);

class httpConn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "require alpn h2" ("require alpn h3" with QUIC) when the ALPN list is
  // not empty and lacks it; an empty one becomes ["h2"] (["h3"]) in
  // options itself.
  static Result<std::shared_ptr<Client>> New(ContextPtr ctx, ClientOptions& options);
  ~Client();

  // A TCP tunnel to "host:port".
  StreamConnPtr Dial(ContextPtr ctx, const std::string& address);
  // A "_udp2" tunnel.
  DatagramConnPtr ListenPacket(ContextPtr ctx);
  // One "_check" request: the credentials and the connection work.
  awaitable<Status> HealthCheck(ContextPtr ctx);
  // Closes the connection; the health-check task ends.
  Error Close();

  int64_t Count() const { return count_.load(); }
  // The lane whose thread runs the HTTP/2 session or the QUIC connection
  // (the one that dialled it, or the one its last tunnel opened from while
  // it was idle); -1 before a session or off the lanes.
  int Lane() const { return lane_.load(); }

 private:
  Client(ContextPtr ctx, ClientOptions options);
  void roundTrip(std::shared_ptr<httpConn> conn, h2::Headers request);
  static awaitable<void> runTunnel(std::shared_ptr<Client> self, std::shared_ptr<httpConn> conn, h2::Headers request);
  // The request stream of a tunnel, with its wait for the status.
  struct Opened {
    StreamConnPtr body;
    std::function<awaitable<Result<int>>()> status;
  };
  awaitable<Result<Opened>> open(ContextPtr ctx, const h2::Headers& request);
  awaitable<Result<h2::SessionPtr>> session(ContextPtr ctx);
  awaitable<Result<quic::H3ConnPtr>> h3Session(ContextPtr ctx);
  h2::Headers connectRequest(std::string_view target, std::string_view userAgent) const;
  awaitable<void> loopHealthCheck();
  void resetHealthCheck();

  ContextPtr ctx_;
  ClientOptions options_;
  std::string auth_;
  std::once_flag startOnce_;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastGood_{0};  // steady-clock ticks of the last good answer
  std::atomic<int> lane_{-1};

  AsyncMutex dialMu_;
  std::mutex mu_;
  h2::SessionPtr session_;
  quic::H3ConnPtr h3_;
  component::tls::ConfigPtr quicTls_;  // the standard settings, ALPN h3
  quic::SessionStorePtr quicSessions_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace krav::transport::trusttunnel
