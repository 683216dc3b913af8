// Test support: our TrustTunnel service on 127.0.0.1, HTTP/2 over TLS on a
// TCP port and HTTP/3 on a UDP port, whose handler dials directly: TCP
// tunnels to their destination (a name that is not an address goes to
// 127.0.0.1), each "_udp2" session through a UDP socket of its own. For
// tests and the benchmark.
#pragma once

#include "component/ca/ca.hpp"
#include "component/tls/x509.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"
#include "transport/trusttunnel/server.hpp"

#include <memory>
#include <string>

namespace krav::testsupport {

// Starts a TrustTunnel service in its constructor and closes it in its destructor. The constructor
// builds a TLS configuration from a leaf certificate signed by its own CA, registers one user and
// hands a TCP listener and a UDP socket to the service. Accepted tunnels go to directHandler,
// which keeps no state: streams are relayed to a dialled connection, packet sessions run one loop
// per direction over a fresh UDP socket. Call Trust() before connecting a client that verifies
// against the core's pool.
class DirectTrustTunnelServer {
 public:
  MadeCert ca = MakeCert("krav test trusttunnel ca", "", true, nullptr);
  // Must stay below ca: members are initialised in declaration order, and this one is signed by
  // ca.
  MadeCert leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  uint16_t tcpPort = 0, udpPort = 0;
  std::string error;

  DirectTrustTunnelServer(std::string user, std::string password, std::string congestion = "") {
    auto pair = component::tls::X509KeyPair(leaf.certPem, leaf.keyPem);
    if (!pair.ok()) {
      error = pair.error().Message();
      return;
    }
    auto tls = std::make_shared<component::tls::Config>();
    tls->Certificates.push_back(*pair);
    tls->NextProtos = {"h2", "http/1.1"};
    transport::trusttunnel::ServiceOptions o;
    o.Ctx = Context::Background();
    o.Users = {{std::move(user), std::move(password)}};
    o.Handler = std::make_shared<directHandler>();
    o.QUICCongestionControl = std::move(congestion);
    service_ = std::make_shared<transport::trusttunnel::Service>(std::move(o));
    auto l = ListenLoopback();
    tcpPort = l->Addr()->GetAddrPort()->port;
    // Port 0 lets the system pick a free port; the number is read back from the socket below.
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) {
      error = u.error().Message();
      return;
    }
    udpPort = (*u)->LocalAddr()->GetAddrPort()->port;
    if (auto st = service_->Start(l, *u, tls); !st.ok()) {
      error = st.error().Message();
      // Dropping the service makes ok() report the failed start and leaves the destructor nothing
      // to close.
      service_.reset();
    }
  }
  ~DirectTrustTunnelServer() {
    if (service_) (void)service_->Close();
  }
  bool ok() const { return service_ != nullptr; }
  // Trusts the server's CA in the core's pool.
  void Trust() const {
    component::ca::ResetCertificate();
    (void)component::ca::AddCertificate(ca.certPem);
  }

 private:
  class directHandler final : public transport::trusttunnel::ServiceHandler {
   public:
    awaitable<void> NewConnection(ContextPtr, StreamConnPtr conn, transport::trusttunnel::ConnRecord r) override {
      auto d = co_await net::socket::TcpConn::Connect(target(r.Destination));
      if (!d.ok()) co_return;
      co_await net::Relay(conn, *d);
    }
    awaitable<void> NewPacketConnection(ContextPtr, DatagramConnPtr pc, transport::trusttunnel::ConnRecord) override {
      auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      if (!u.ok()) co_return;
      std::shared_ptr<net::socket::UdpConn> udp = *u;
      // The lambda takes both pointers as parameters, which are copied into the coroutine frame;
      // captures would die with the temporary lambda while the loop still runs.
      Spawn(
          [](std::shared_ptr<net::socket::UdpConn> udp, DatagramConnPtr pc) -> awaitable<void> {
            std::vector<uint8_t> b(65535);
            for (;;) {
              auto r = co_await udp->ReadFrom(b);
              if (!r.ok()) co_return;
              if (!(co_await pc->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) co_return;
            }
          }(udp, pc),
          "trusttunnel peer udp replies");
      std::vector<uint8_t> b(65535);
      for (;;) {
        auto r = co_await pc->ReadFrom(b);
        if (!r.ok()) break;
        auto ap = r->second ? r->second->GetAddrPort() : std::nullopt;
        // A packet without an IP address and port is skipped and the session goes on; there is no
        // loopback fallback as in target().
        if (!ap) continue;
        AddrPtr to = std::make_shared<UdpAddr>(ap->addr, ap->port);
        if (!(co_await udp->WriteTo(std::span<const uint8_t>(b.data(), r->first), to)).ok()) break;
      }
      // Makes the reply loop's pending ReadFrom fail, so that coroutine ends too.
      udp->Close();
    }

   private:
    static AddrPort target(const SocksAddr& dst) {
      if (dst.IsIp()) return AddrPort{dst.Ip(), dst.Port()};
      auto ip = IpAddr::Parse(dst.Fqdn());
      return AddrPort{ip.ok() ? *ip : IpAddr::V4(127, 0, 0, 1), dst.Port()};
    }
  };

  std::shared_ptr<transport::trusttunnel::Service> service_;
};

}  // namespace krav::testsupport
