// The server side: CONNECT requests over HTTP/1.1 and HTTP/2 (TLS, or
// cleartext on a loopback listener only), authenticated against a user table and handed
// to a handler as a stream (TCP) or a packet connection ("_udp2").
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "component/tls/client.hpp"
#include "transport/h2/h2.hpp"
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
};

// "trusttunnel: a service without TLS listens on loopback only"
const Error& ErrCleartextNotLoopback();

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options);
  ~Service();

  // Serves the listener on a task of its own. Without TLS the credentials
  // would cross in clear, so only a loopback listener is taken.
  Status Start(StreamListenerPtr listener, component::tls::ConfigPtr tls);
  // One accepted connection: TLS when the service has it, then HTTP/2.
  awaitable<void> ServeConn(StreamConnPtr conn);
  Error Close();

 private:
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
  std::mutex mu_;
  StreamListenerPtr listener_;
  std::vector<std::weak_ptr<StreamConn>> live_;
  std::atomic<bool> closed_{false};
};

}  // namespace krav::transport::trusttunnel
