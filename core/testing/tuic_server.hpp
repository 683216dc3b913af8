// Test support: our TUIC server on 127.0.0.1 whose handlers dial directly:
// TCP streams to their destination (a name that is not an address goes to
// 127.0.0.1), the UDP-over-TCP markers to a UDP socket of the stream's
// own, and each association's packets through a UDP socket of its own.
// For tests and the benchmark's peer program.
#pragma once

#include "common/lanes.hpp"
#include "component/ca/ca.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/tuic/server.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/uot/uot.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace krav::testsupport {

// Runs a TUIC server on a UDP socket from construction to destruction, with handlers that act as
// the far end of the proxy. HandleTcpFn passes marked streams to uot() and joins others to a
// dialled connection; HandleUdpFn sends a packet through its association's socket, and replies()
// carries the answers back. Those sockets live in State, shared by the UDP handler and the
// destructor, which closes them. Check ok() after construction, and call Trust() before connecting
// a client that verifies against the core's pool.
class DirectTuicServer {
 public:
  struct Options {
    std::array<uint8_t, 16> uuid{};
    std::string password;
    std::string token;  // version 4 when not empty
    std::string congestion = "bbr";
    // The listener's address; port 0: one the system picks.
    AddrPort listen{IpAddr::V4(127, 0, 0, 1), 0};
    // Every packet of the answers at most this size (0: path-MTU discovery).
    size_t initialPacketSize = 0;
  };
  MadeCert ca = MakeCert("krav test tuic ca", "", true, nullptr);
  // Declared after ca because it is signed by it, and members are initialised in declaration
  // order.
  MadeCert leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  uint16_t port = 0;
  std::string error;

  explicit DirectTuicServer(Options o) {
    using namespace transport::tuic;
    ServerOption so;
    so.TlsConfig = {leaf.certPem, leaf.keyPem, {"h3"}};
    so.QuicConfig.PeerUniStreams = 1100;
    so.QuicConfig.PeerStreams = 1100;
    so.QuicConfig.MaxDatagramFrameSize = 1400;
    so.QuicConfig.InitialStreamWindow = 1572864;
    so.QuicConfig.MaxStreamWindow = 15728640;
    so.QuicConfig.InitialConnWindow = 6710886;
    so.QuicConfig.MaxConnWindow = 67108864;
    so.QuicConfig.InitialPacketSize = o.initialPacketSize;
    // Discovery could raise packets above a fixed size, so setting one turns it off: 1200 gives
    // 1200-byte packets and no probing, 0 leaves discovery on.
    so.QuicConfig.DisablePathMTUDiscovery = o.initialPacketSize != 0;
    so.Users[o.uuid] = o.password;
    // A token is added beside the uuid and password entry, which is set in either case.
    if (!o.token.empty()) so.Tokens = {v4::GenTKN(o.token)};
    so.CongestionController = o.congestion;
    so.MaxUdpRelayPacketSize = 1200;
    // The UDP handler captures this shared pointer and not the server object, so a call that
    // outlives the object still has a valid mutex and map.
    auto self = state_;
    so.HandleTcpFn = [](StreamConnPtr c, std::vector<uint8_t> socks, Additions) -> awaitable<Error> {
      auto dst = transport::socks5::ToSocksAddr(socks, "tcp");
      if (dst.IsFqdn() && (dst.Fqdn() == transport::uot::kMagicAddress || dst.Fqdn() == transport::uot::kMagicAddressV2)) {
        Spawn(uot(c, dst.Fqdn() == transport::uot::kMagicAddressV2), "tuic peer uot");
        co_return Error();
      }
      auto to = target(dst);
      auto d = co_await net::socket::TcpConn::Connect(to);
      if (!d.ok()) co_return d.error();
      // The relay runs on its own, so the handler returns once the dial has succeeded; a dial
      // error goes back to the server instead.
      Spawn(net::Relay(c, *d), "tuic peer relay");
      co_return Error();
    };
    so.HandleUdpFn = [self](std::vector<uint8_t> socks, UDPPacketPtr p, Additions) -> awaitable<Error> {
      auto dst = transport::socks5::ToSocksAddr(socks);
      std::shared_ptr<net::socket::UdpConn> udp;
      {
        // Held across lookup and creation, so two packets of one association cannot open two
        // sockets. The block ends before the co_await below, since a coroutine may resume on
        // another thread and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard l(self->mu);
        auto& slot = self->udp[p->LocalAddr()->String()];
        if (!slot) {
          auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
          if (!u.ok()) co_return u.error();
          slot = *u;
          // Started once per socket with the packet that opened it; answers to later packets of
          // the association go out through this first packet's WriteBack too.
          Spawn(replies(slot, p), "tuic peer udp replies");
        }
        udp = slot;
      }
      auto to = target(dst);
      AddrPtr a = std::make_shared<UdpAddr>(to.addr, to.port);
      auto w = co_await udp->WriteTo(p->Data(), a);
      co_return w.ok() ? Error() : w.error();
    };
    auto pc = net::socket::UdpConn::Listen(o.listen, &runtime::NextLane());
    if (!pc.ok()) {
      error = pc.error().Message();
      return;
    }
    port = (*pc)->LocalAddr()->GetAddrPort()->port;
    auto s = Server::NewServer(so, *pc);
    if (!s.ok()) {
      error = s.error().Message();
      return;
    }
    server_ = *s;
    serving_ = Start(server_->Serve());
  }
  ~DirectTuicServer() {
    if (server_) server_->Close();
    std::lock_guard l(state_->mu);
    for (auto& [k, u] : state_->udp) u->Close();
  }
  bool ok() const { return server_ != nullptr; }
  // Trusts the server's CA in the core's pool.
  void Trust() const {
    component::ca::ResetCertificate();
    component::ca::AddCertificate(ca.certPem);
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<net::socket::UdpConn>> udp;
  };

  static AddrPort target(const SocksAddr& dst) {
    if (dst.IsIp()) return AddrPort{dst.Ip(), dst.Port()};
    auto ip = IpAddr::Parse(dst.Fqdn());
    return AddrPort{ip.ok() ? *ip : IpAddr::V4(127, 0, 0, 1), dst.Port()};
  }

  // Loops until a read or a write back fails; closing the socket in the destructor is what ends an
  // idle loop.
  static awaitable<void> replies(std::shared_ptr<net::socket::UdpConn> udp, UDPPacketPtr p) {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await udp->ReadFrom(b);
      if (!r.ok()) co_return;
      if (!(co_await p->WriteBack(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) co_return;
    }
  }

  // Version 2 puts a request header before the packets, so it has to be read off the stream before
  // PacketConn starts parsing. Its content is not used: destinations come from pc->ReadFrom,
  // packet by packet, and do not pass through target().
  static awaitable<void> uot(StreamConnPtr c, bool v2) {
    if (v2) {
      auto req = co_await transport::uot::ReadRequest(*c);
      if (!req.ok()) co_return;
    }
    auto pc = std::make_shared<transport::uot::PacketConn>(c);
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return;
    auto udp = *u;
    Spawn([](std::shared_ptr<net::socket::UdpConn> udp, std::shared_ptr<transport::uot::PacketConn> pc) -> awaitable<void> {
      std::vector<uint8_t> b(65535);
      for (;;) {
        auto r = co_await udp->ReadFrom(b);
        if (!r.ok()) co_return;
        if (!(co_await pc->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) co_return;
      }
    }(udp, pc), "tuic peer uot replies");
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r.ok()) break;
      if (!(co_await udp->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
    }
    // Reached when the stream ends or a send fails; closing the socket also stops the reply loop
    // waiting on it.
    udp->Close();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  transport::tuic::ServerPtr server_;
  std::future<Error> serving_;
};

}  // namespace krav::testsupport
