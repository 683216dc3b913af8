// The client end of the HTTP-mask tunnels: an HTTP/1.1 client of its own
// (keep-alive connections over the caller's dial function), the authorize
// exchange, and the stream-split and poll connections that carry a byte
// stream in push and pull requests.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/sudoku/tunnel/auth.hpp"
#include "transport/sudoku/tunnel/wire.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace krav::transport::h2 {
class Session;
}

namespace krav::transport::sudoku::tunnel {

// Opens a TCP connection (network "tcp") to an address.
using TunnelDialFunc =
    std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;
using ConnStep = std::function<Result<StreamConnPtr>(StreamConnPtr)>;
// A step that may talk over the connection (a full handshake).
using AsyncConnStep = std::function<awaitable<Result<StreamConnPtr>>(StreamConnPtr)>;

// The client half of the early handshake, filled by the Sudoku layer.
struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<Error(std::span<const uint8_t>)> HandleResponse;
  std::function<bool()> Ready;  // absent: ready
  ConnStep WrapConn;            // a null result keeps the connection
};

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  AsyncConnStep Upgrade;
  std::string Multiplex;
  TunnelDialFunc DialContext;
  // How long a pull may go without a byte before the connection ends with
  // the timeout (HTTP/1.1 and HTTP/2 alike); zero: 120 s stream, 30 s poll.
  Clock::duration PullIdleLimit{};
};

// The early handshake's WrapConn when it is ready, else the upgrade step,
// else the connection itself.
awaitable<Result<StreamConnPtr>> applyEarlyHandshakeOrUpgrade(StreamConnPtr c, const TunnelDialOptions& o);

struct httpDialTarget {
  std::string scheme, urlHost, dialAddress, serverName;
};
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);
// The same for WebSocket: the address may be a ws:// or wss:// URL, and a
// missing port is the scheme's.
Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);
// The URL host without the scheme's default port.
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

// Whether a request failure shows it never reached the server.
bool isDialError(const Error& e);
bool isRetryableRequestError(const Error& e);

// "bad status: <status line>".
Error httpStatusError(int code, std::string_view status);
// The status of an error httpStatusError made, else 0.
int httpStatusCode(const Error& e);

struct tunnelHTTPResponse;

// The keep-alive connections of one server: every connection goes to the
// dial address, whatever the URL names; idle ones are kept (at most
// maxIdle, 30 s each). Over TLS, a server that picks h2 by ALPN gets every
// request as a stream of one HTTP/2 session instead.
class tunnelHTTPTransport : public std::enable_shared_from_this<tunnelHTTPTransport> {
 public:
  // serverName set: every connection is TLS (h2 or HTTP/1.1 by ALPN, the
  // handshake within 10 s) with that name.
  tunnelHTTPTransport(TunnelDialFunc dial, std::string dialAddress, size_t maxIdle, std::string serverName = "");
  // Ends the HTTP/2 session, whose reading task would keep it open.
  ~tunnelHTTPTransport();

  // One request; the body, when any, goes with a length. A request is sent
  // again on a fresh connection only when a reused idle connection failed
  // before it was written.
  awaitable<Result<tunnelHTTPResponse>> RoundTrip(ContextPtr ctx, std::string method, std::string target,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::span<const uint8_t> body);
  // Also ends the HTTP/2 session when no request runs on it. Connections
  // busy now close when their answer ends, until the next request asks for
  // one: a notice still running after a close does not refill the pool.
  void CloseIdleConnections();
  size_t IdleCount() const;
  // Whether requests go over HTTP/2 now (tests).
  bool UsesHTTP2() const;

  // Internal: hands a connection whose answer was read whole back.
  void putIdle(StreamConnPtr c);

 private:
  StreamConnPtr takeIdle();

  // A fresh connection; null when it became the HTTP/2 session.
  awaitable<Result<StreamConnPtr>> open(ContextPtr ctx);
  std::shared_ptr<h2::Session> usableH2() const;
  awaitable<Result<tunnelHTTPResponse>> roundTripH2(std::shared_ptr<h2::Session> s, ContextPtr ctx,
                                                    std::string method, std::string target,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    std::span<const uint8_t> body);

  TunnelDialFunc dial_;
  std::string dialAddress_;
  std::string serverName_;
  size_t maxIdle_;
  mutable std::mutex mu_;
  struct idleConn {
    StreamConnPtr conn;
    TimePoint since;
  };
  std::deque<idleConn> idle_;
  bool closeIdle_ = false;  // under mu_
  std::shared_ptr<h2::Session> h2_;
};
using tunnelHTTPTransportPtr = std::shared_ptr<tunnelHTTPTransport>;

// A response body: reads give its bytes, then the end of the stream; a
// body read to its end hands a keep-alive connection back to the pool.
class tunnelHTTPBody {
 public:
  struct State;
  explicit tunnelHTTPBody(std::shared_ptr<State> s);
  ~tunnelHTTPBody();
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Each later read waits at most d for bytes.
  void SetIdleLimitFor(Clock::duration d);
  // Reads at most limit bytes and closes.
  awaitable<Result<std::vector<uint8_t>>> ReadAllAndClose(size_t limit);
  void Close();

 private:
  std::shared_ptr<State> s_;
};

struct tunnelHTTPResponse {
  int code = 0;
  std::string status;  // "200 OK"
  httpRequestHeader head;
  std::unique_ptr<tunnelHTTPBody> body;
};

// What a successful authorize gives.
struct sessionDialInfo {
  tunnelHTTPTransportPtr client;
  std::string scheme, urlHost;
  std::string pushURL, pullURL, finURL, closeURL;  // path and query
  std::string headerHost;
  tunnelAuthPtr auth;
};

// The authorize exchange for mode ("stream" or "poll").
awaitable<Result<sessionDialInfo>> dialSessionWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                         httpDialTarget target, std::string mode,
                                                         const TunnelDialOptions& opts);

// The stream and poll dials over a transport of their own or a shared one.
awaitable<Result<StreamConnPtr>> dialStreamSplitWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                           httpDialTarget target, const TunnelDialOptions& opts);
awaitable<Result<StreamConnPtr>> dialPollWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                    httpDialTarget target, const TunnelDialOptions& opts);

// One tunnel to serverAddress ("host:port") in the options' mode.
awaitable<Result<StreamConnPtr>> DialTunnel(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts);

// One transport (and its idle connections) for many dials to one server.
class TunnelClient {
 public:
  TunnelClient(tunnelHTTPTransportPtr transport, httpDialTarget target)
      : transport_(std::move(transport)), target_(std::move(target)) {}
  awaitable<Result<StreamConnPtr>> DialTunnel(ContextPtr ctx, TunnelDialOptions opts);
  void CloseIdleConnections();
  const tunnelHTTPTransportPtr& Transport() const { return transport_; }

 private:
  tunnelHTTPTransportPtr transport_;
  httpDialTarget target_;
};
Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string_view serverAddress, bool tls,
                                                     std::string_view hostOverride, TunnelDialFunc dial,
                                                     int maxIdle);

}  // namespace krav::transport::sudoku::tunnel
