// The client side: one Client per HTTP/2 connection to a server (TLS, the
// HTTP/2 preface from the first byte), every tunnel one CONNECT request on
// it. Tunnels never fail at once: a failure shows on the first read and on
// writes.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/h2/h2.hpp"
#include "transport/tls/tls.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace krav::transport::trusttunnel {

struct ClientOptions {
  std::shared_ptr<::krav::Dialer> Dialer;
  std::string Server;  // host:port
  std::string Username, Password;
  tls::TLSConfig TLSConfig;
  bool QUIC = false;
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
  // "require alpn h2" when the ALPN list is not empty and has no "h2" (an
  // empty one becomes ["h2"]); HTTP/3 is not built here: "require alpn h3"
  // for such a list with QUIC, else "trusttunnel: HTTP/3 is not supported".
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

 private:
  Client(ContextPtr ctx, ClientOptions options);
  void roundTrip(std::shared_ptr<httpConn> conn, h2::Headers request);
  static awaitable<void> runTunnel(std::shared_ptr<Client> self, std::shared_ptr<httpConn> conn, h2::Headers request);
  awaitable<Result<h2::StreamPtr>> open(ContextPtr ctx, const h2::Headers& request);
  awaitable<Result<h2::SessionPtr>> session(ContextPtr ctx);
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

  AsyncMutex dialMu_;
  std::mutex mu_;
  h2::SessionPtr session_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace krav::transport::trusttunnel
