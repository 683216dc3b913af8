// The server side: CONNECT requests over HTTP/1.1 and HTTP/2 (TLS, or
// cleartext on a loopback listener only) and over HTTP/3 on a packet
// socket, authenticated against a user table and handed to a handler as a
// stream (TCP) or a packet connection ("_udp2").
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "component/tls/client.hpp"
#include "transport/h2/h2.hpp"
#include "transport/quic/h3.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::transport::trusttunnel {

// What the handler learns of a tunnel.
struct ConnRecord {
  std::string Protocol = "trusttunnel";
  std::string User;
  SocksAddr Source;
  SocksAddr Destination;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // The tunnel lives while these run.
  virtual awaitable<void> NewConnection(ContextPtr ctx, StreamConnPtr conn, ConnRecord record) = 0;
  virtual awaitable<void> NewPacketConnection(ContextPtr ctx, DatagramConnPtr conn, ConnRecord record) = 0;
};

struct ServiceOptions {
  ContextPtr Ctx;
  trusttunnel::Users Users;
  std::shared_ptr<ServiceHandler> Handler;
  // The congestion controller of every accepted QUIC connection (empty:
  // the QUIC layer's own) and its initial window in packets (0: 32).
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
};

// "trusttunnel: a service without TLS listens on loopback only"
const Error& ErrCleartextNotLoopback();

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options);
  ~Service();

  // Serves the listener on a task of its own. Without TLS the credentials
  // would cross in clear, so only a loopback listener is taken. With a
  // packet socket HTTP/3 is served on it too (QUIC version 1, ALPN "h3",
  // the certificate of tls); its set-up error is the result. Either may
  // be null.
  Status Start(StreamListenerPtr listener, DatagramConnPtr packet, component::tls::ConfigPtr tls);
  Status Start(StreamListenerPtr listener, component::tls::ConfigPtr tls) {
    return Start(std::move(listener), nullptr, std::move(tls));
  }
  // One accepted connection: TLS when the service has it, then HTTP/2.
  awaitable<void> ServeConn(StreamConnPtr conn);
  // Stops both servers and closes the sockets; it waits for the QUIC
  // close packets, so call it from a thread rather than a task.
  Error Close();
  // The QUIC listener's address, when serving HTTP/3.
  AddrPtr QuicAddr() const;

 private:
  Status startQuic(DatagramConnPtr packet, const component::tls::ConfigPtr& tls);
  static awaitable<void> quicAcceptLoop(std::shared_ptr<Service> self, quic::ListenerPtr listener);
  static awaitable<void> serveQuic(std::shared_ptr<Service> self, quic::ConnPtr conn);
  awaitable<void> serveH3(quic::H3ServerRequestPtr r);
  static awaitable<void> acceptLoop(std::shared_ptr<Service> self, StreamListenerPtr listener);
  static awaitable<void> serveConn(std::shared_ptr<Service> self, StreamConnPtr conn);
  static awaitable<void> serveOne(std::shared_ptr<Service> self, h2::StreamPtr stream);
  // One tunnel request, from HTTP/2 or HTTP/1.1 alike.
  struct TunnelRequest {
    std::string method, authority, authorization;
    StreamConnPtr body;  // the request body; Write goes to the response
    std::function<awaitable<Status>(int)> respond;
  };
  awaitable<void> serveStream(h2::StreamPtr stream);
  awaitable<void> serveHttp1(StreamConnPtr conn, std::vector<uint8_t> read);
  awaitable<void> serveRequest(TunnelRequest r);

  ServiceOptions options_;
  component::tls::ConfigPtr tls_;
  mutable std::mutex mu_;
  StreamListenerPtr listener_;
  quic::ListenerPtr quicListener_;
  std::vector<std::weak_ptr<StreamConn>> live_;
  std::atomic<bool> closed_{false};
};

}  // namespace krav::transport::trusttunnel
