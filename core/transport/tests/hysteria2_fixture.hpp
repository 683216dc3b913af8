// Our Hysteria2 server half on 127.0.0.1 (a QUIC listener with ALPN
// "h3") and clients of ours dialing it: the tests' peer, since no other
// Hysteria2 server runs here.
#pragma once

#include "common/lanes.hpp"
#include "component/ca/ca.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "transport/hysteria2/client.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/hysteria2/server.hpp"

#include <atomic>
#include <stdexcept>

namespace krav::transport::hysteria2::testing {

// Builds a complete server on loopback and hands out client options that reach it. Peer creates a
// certificate authority and a leaf, binds the sockets, starts the listener and spawns a loop that
// passes accepted connections to the server, whose outgoing traffic runs through the hooks from
// PeerOptions. The authority goes into the process-wide certificate store, which the constructor
// and the destructor both reset. Peers must therefore not overlap, and a client's options are to
// be made while its Peer is alive. SplitAddr serves both the TCP hook and the UDP target.
inline Result<AddrPort> SplitAddr(const std::string& a) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". The brackets
  // come off next, leaving "::1".
  size_t c = a.rfind(':');
  if (c == std::string::npos) return errorf("missing port in address");
  std::string host = a.substr(0, c);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // There is no name lookup: "localhost:80" fails here.
  auto ip = IpAddr::Parse(host);
  if (!ip.ok()) return ip.error();
  auto port = ParsePort(a.substr(c + 1));
  if (!port) return errorf("invalid port");
  return AddrPort{*ip, *port};
}

// A UDP session's socket: numeric addresses only.
class SocketTarget final : public UdpTarget {
 public:
  explicit SocketTarget(std::shared_ptr<net::socket::UdpConn> c) : c_(std::move(c)) {}
  awaitable<Error> Send(std::span<const uint8_t> data, const std::string& address) override {
    auto to = SplitAddr(address);
    if (!to.ok()) co_return to.error();
    auto w = co_await c_->WriteTo(data, std::make_shared<UdpAddr>(to->addr, to->port));
    co_return w.ok() ? Error{} : w.error();
  }
  awaitable<Result<Packet>> Receive() override {
    // Large enough for the biggest UDP payload, so a datagram is not cut. It is shrunk to the
    // received length before being handed on.
    std::vector<uint8_t> b(65535);
    auto r = co_await c_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    b.resize(r->first);
    auto ap = r->second->GetAddrPort();
    co_return Packet{std::move(b), ap ? ap->String() : std::string()};
  }
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<net::socket::UdpConn> c_;
};

inline ServerOptions PeerOptions() {
  ServerOptions o;
  // The first string of each pair is the password a client logs in with. The tests use both
  // entries.
  o.Users = {{"correct horse", "alice"}, {"battery staple", "bob"}};
  // A failed connect is returned as an error and not thrown, which lets the server report it to
  // the client.
  o.DialTCP = [](ContextPtr, std::string address, std::string) -> awaitable<Result<StreamConnPtr>> {
    auto to = SplitAddr(address);
    if (!to.ok()) co_return to.error();
    auto c = co_await net::socket::TcpConn::Connect(*to);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  };
  o.ListenUDP = [](std::string) -> awaitable<Result<std::shared_ptr<UdpTarget>>> {
    // Port 0 lets the system choose, so sessions open at the same time do not collide.
    auto c = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!c.ok()) co_return c.error();
    co_return std::shared_ptr<UdpTarget>(std::make_shared<SocketTarget>(*c));
  };
  return o;
}

// Owns the server, its listener and the certificates for one test. Construction either yields a
// listening peer or throws, so a test need not check it.
class Peer {
 public:
  testsupport::MadeCert ca = testsupport::MakeCert("krav test hysteria ca", "", true, nullptr);
  // Signed by ca, which must stay declared above it because members are initialized in declaration
  // order. The name "localhost" matches the ServerName set in Tls().
  testsupport::MadeCert leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);

  // sockets ports over one connection table, each through its own
  // obfuscation when obfs makes one.
  // firstPort: the sockets take firstPort, firstPort + 1, ... (0: any).
  explicit Peer(ServerOptions o = PeerOptions(), int sockets = 1, std::function<PacketObfsPtr()> obfs = nullptr,
                uint16_t firstPort = 0) {
    server = std::make_shared<Server>(std::move(o));
    std::vector<DatagramConnPtr> pcs;
    for (int i = 0; i < sockets; ++i) {
      // With firstPort 20000 and three sockets this asks for 20000, 20001 and 20002.
      uint16_t want = firstPort ? uint16_t(firstPort + i) : 0;
      auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), want}, &runtime::NextLane());
      if (!pc.ok()) throw std::runtime_error(pc.error().Message());
      // Read back from the socket, since a request for port 0 does not say which port was given.
      ports.push_back((*pc)->LocalAddr()->GetAddrPort()->port);
      pcs.push_back(obfs ? NewObfsConn(*pc, obfs()) : DatagramConnPtr(*pc));
    }
    port = ports[0];
    quic::Listener::Options lo;
    lo.CertificatePEM = leaf.certPem;
    lo.KeyPEM = leaf.keyPem;
    lo.ALPN = {"h3"};
    lo.Transport = ServerQuicConfig();
    auto srv = server;
    lo.OnConnection = nullptr;
    auto l = quic::Listener::Listen(pcs, lo);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener = *l;
    // The listener and server are passed as parameters, not captured: parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement. The loop does not touch the Peer itself, and a failed Accept is its way out.
    Spawn(
        [](quic::ListenerPtr l, ServerPtr srv) -> awaitable<void> {
          for (;;) {
            auto c = co_await l->Accept(Context::Background());
            if (!c.ok()) co_return;
            srv->Serve(*c);
          }
        }(listener, srv),
        "hysteria2 peer accept");
    // The reset has to come first, or it would remove the authority just added. It also clears
    // what an earlier test left.
    component::ca::ResetCertificate();
    component::ca::AddCertificate(ca.certPem);
  }
  ~Peer() {
    listener->Close();
    component::ca::ResetCertificate();
  }

  // Returns null if the configuration cannot be built. The clients' Dial hooks pass the result on
  // as it is.
  component::tls::ConfigPtr Tls() const {
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    tls->NextProtos = {"h3"};
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    return cfg.ok() ? *cfg : nullptr;
  }

  ClientOptions Client(std::string password) const {
    ClientOptions o;
    o.Password = std::move(password);
    auto tls = Tls();
    uint16_t p = port;
    // Captures copies of the TLS configuration and port, not this, so the hook does not depend on
    // the Peer object's address. A fresh local socket is opened for each dial.
    o.Dial = [tls, p](ContextPtr ctx, quic::Config cfg) -> awaitable<Result<quic::ConnPtr>> {
      auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
      if (!pc.ok()) co_return pc.error();
      AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), p);
      co_return co_await quic::Conn::Dial(ctx, *pc, remote, tls, cfg);
    };
    return o;
  }

  // A client over a hopping socket among the peer's ports.
  ClientOptions HoppingClient(std::string password, std::chrono::milliseconds min, std::chrono::milliseconds max,
                              PacketObfsPtr obfs, std::shared_ptr<HopConnPtr> made,
                              std::function<Result<DatagramConnPtr>()> makeSocket = nullptr) const {
    // Starts from the plain client options and replaces just the Dial hook. made is filled when
    // that hook runs, so it holds no connection until the client has dialed.
    ClientOptions o = Client(std::move(password));
    auto tls = Tls();
    auto ps = ports;
    o.Dial = [tls, ps, min, max, obfs, made, makeSocket](ContextPtr ctx,
                                                         quic::Config cfg) -> awaitable<Result<quic::ConnPtr>> {
      HopOptions h;
      h.Server = IpAddr::V4(127, 0, 0, 1);
      h.Ports = ps;
      h.MinInterval = min;
      h.MaxInterval = max;
      h.Obfs = obfs;
      h.Listen = [makeSocket]() -> awaitable<Result<DatagramConnPtr>> {
        // A caller's makeSocket takes over the opening of sockets, for instance to create them
        // inside another network namespace.
        if (makeSocket) co_return makeSocket();
        auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
        if (!u.ok()) co_return u.error();
        co_return DatagramConnPtr(*u);
      };
      auto hc = co_await HopConn::New(h);
      if (!hc.ok()) co_return hc.error();
      *made = *hc;
      // QUIC is given one fixed remote, the first port. The changes of port happen below it, in
      // hc.
      AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), ps[0]);
      co_return co_await quic::Conn::Dial(ctx, *hc, remote, tls, cfg);
    };
    return o;
  }

  ServerPtr server;
  quic::ListenerPtr listener;
  uint16_t port = 0;
  std::vector<uint16_t> ports;
};

}  // namespace krav::transport::hysteria2::testing
