// A QUIC listener of ours on 127.0.0.1 and clients dialing it, for the
// QUIC layer's own tests: every stream a client opens is read to its end
// and answered with the byte count as text; a stream whose first bytes are
// "echo" is echoed instead.
#pragma once

#include "common/lanes.hpp"
#include "component/ca/ca.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "transport/quic/quic.hpp"

#include <atomic>
#include <string>

namespace krav::transport::quic::testing {

// Counting answers only once the client has ended its side, while echoing writes each piece back
// as it is read. A client that sends nothing gets "0".
inline awaitable<void> CountOrEcho(StreamPtr s) {
  std::vector<uint8_t> buf(65536);
  uint64_t total = 0;
  bool echo = false;
  for (;;) {
    auto n = co_await s->Read(buf);
    // Any read error ends the loop, a reset as well as the normal end, and the reply below is
    // still tried.
    if (!n.ok()) break;
    // Decided on the first read alone, while total is 0, and that read must hold at least 4 bytes.
    // The marker itself is echoed too, so a client gets back as many bytes as it sent.
    if (total == 0 && *n >= 4 && std::memcmp(buf.data(), "echo", 4) == 0) echo = true;
    total += *n;
    // A failed echo write leaves at once, without the CloseWrite below.
    if (echo && !(co_await s->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) co_return;
  }
  if (!echo) {
    std::string t = std::to_string(total);
    (void)co_await s->Write(testsupport::Bytes(t));
  }
  (void)s->CloseWrite();
}

class Loopback {
 public:
  // Must stay declared before leaf, whose initializer signs with &ca; members are initialized in
  // declaration order.
  testsupport::MadeCert ca = testsupport::MakeCert("krav test quic ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);

  // Setup failures throw, since a constructor has no Result to return. onConnection, if given,
  // receives the server's side of a connection, which tests use to reach the peer's ConnPtr.
  explicit Loopback(Config server = {}, std::function<void(ConnPtr)> onConnection = nullptr) {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) throw std::runtime_error(pc.error().Message());
    // The socket was bound to port 0, so the system chose the port and it has to be read back for
    // the clients.
    port = (*pc)->LocalAddr()->GetAddrPort()->port;
    Listener::Options o;
    o.CertificatePEM = leaf.certPem;
    o.KeyPEM = leaf.keyPem;
    o.ALPN = {"krav-test"};
    o.Transport = server;
    o.OnConnection = std::move(onConnection);
    auto l = Listener::Listen(*pc, o, CountOrEcho);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener = *l;
    // Tls() builds the client's config later from what is installed here, so a dial can verify
    // leaf through ca. These certificates live outside the object, which is why the destructor
    // resets them.
    component::ca::ResetCertificate();
    component::ca::AddCertificate(ca.certPem);
  }
  ~Loopback() {
    listener->Close();
    component::ca::ResetCertificate();
  }

  // Each call starts from a fresh Config. ServerName and NextProtos match the leaf's DNS name and
  // the listener's ALPN; a config that cannot be built comes back as nullptr.
  component::tls::ConfigPtr Tls() const {
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    tls->NextProtos = {"krav-test"};
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    return cfg.ok() ? *cfg : nullptr;
  }

  // A client on a socket of its own to 127.0.0.1:to (the listener's port
  // unless a relay's is given).
  Result<ConnPtr> Dial(Config cfg = {}, uint16_t to = 0) const {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) return pc.error();
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), to ? to : port);
    // Blocks the calling thread until the dial has succeeded or failed.
    return testsupport::Await(Conn::Dial(Context::Background(), *pc, remote, Tls(), cfg));
  }

  uint16_t port = 0;
  ListenerPtr listener;
};

// An accepting listener on 127.0.0.1 (no stream handler): the test takes
// each connection and its streams itself.
class Accepting {
 public:
  testsupport::MadeCert ca = testsupport::MakeCert("krav test quic ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);

  explicit Accepting(Config server = {}) {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) throw std::runtime_error(pc.error().Message());
    port = (*pc)->LocalAddr()->GetAddrPort()->port;
    auto l = Listener::Listen(*pc, Options(server));
    // Listen gets no stream handler here, unlike in Loopback, so streams wait for AcceptStream and
    // AcceptUniStream.
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener = *l;
    component::ca::ResetCertificate();
    component::ca::AddCertificate(ca.certPem);
  }
  ~Accepting() {
    listener->Close();
    component::ca::ResetCertificate();
  }
  // Called from the constructor, which works because leaf is already initialized by then.
  Listener::Options Options(Config server) const {
    Listener::Options o;
    o.CertificatePEM = leaf.certPem;
    o.KeyPEM = leaf.keyPem;
    o.ALPN = {"krav-test"};
    o.Transport = server;
    return o;
  }

  component::tls::ConfigPtr Tls() const {
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    tls->NextProtos = {"krav-test"};
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    return cfg.ok() ? *cfg : nullptr;
  }
  // Pass pc to dial over a socket the test controls, such as a HoppingConn; with null a plain
  // loopback socket is made.
  Result<ConnPtr> Dial(Config cfg = {}, DatagramConnPtr pc = nullptr) const {
    if (!pc) {
      auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
      if (!u.ok()) return u.error();
      pc = *u;
    }
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
    return testsupport::Await(Conn::Dial(Context::Background(), pc, remote, Tls(), cfg));
  }
  // Waits with the background context, so only a connection or the listener's close ends it.
  Result<ConnPtr> Accept() const { return testsupport::Await(listener->Accept(Context::Background())); }

  uint16_t port = 0;
  ListenerPtr listener;
};

// A client socket whose port changes on Hop (a NAT rebinding, or port
// hopping): a fresh socket takes over, the old one closes.
class HoppingConn final : public DatagramConn {
 public:
  HoppingConn() { (void)Hop(); }
  // The new socket is bound first, so a failed bind leaves the current one in use and untouched.
  Status Hop() {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) return u.error();
    DatagramConnPtr old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(cur_, *u);
    }
    // Closed after mu_ is released: a reader ended by this close calls current(), which takes mu_
    // again.
    if (old) old->Close();
    return Status{};
  }
  uint16_t Port() const { return current()->LocalAddr()->GetAddrPort()->port; }
  // A read pending on the old socket fails when Hop closes it. The caller must not see that, so
  // the read starts again on the new socket.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      // Holding s keeps the old socket alive across the await even after Hop has dropped it from
      // cur_.
      auto s = current();
      auto r = co_await s->ReadFrom(b);
      // An error goes to the caller only if the whole connection was closed or the socket is still
      // the current one, which makes it a real failure and not a hop.
      if (r.ok() || closed_ || s == current()) co_return r;
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto s = current();
    co_return co_await s->WriteTo(b, to);
  }
  Error Close() override {
    // Set before the close, so a reader woken by it sees the flag and returns.
    closed_ = true;
    return current()->Close();
  }
  AddrPtr LocalAddr() const override { return current()->LocalAddr(); }

 private:
  // Returns a copy of the pointer, so callers use the socket without holding mu_.
  DatagramConnPtr current() const {
    std::lock_guard l(mu_);
    return cur_;
  }
  mutable std::mutex mu_;
  DatagramConnPtr cur_;
  std::atomic<bool> closed_{false};
};

// Sends n bytes on a new stream and returns the server's count.
inline awaitable<Result<std::string>> Upload(ConnPtr c, size_t n) {
  auto s = co_await c->OpenStream(Context::Background());
  if (!s.ok()) co_return s.error();
  // Filled with 'u' so the data never starts with "echo" and the server counts it.
  std::vector<uint8_t> chunk(64 * 1024, 'u');
  size_t left = n;
  while (left > 0) {
    // The last piece may be short: n = 1000 is one write of 1000 bytes, 4 MiB is 64 writes of 64
    // KiB.
    size_t k = std::min(left, chunk.size());
    auto w = co_await (*s)->Write(std::span<const uint8_t>(chunk.data(), k));
    if (!w.ok()) co_return w.error();
    left -= k;
  }
  (void)(*s)->CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(256);
  // The count arrives only after CloseWrite, so reading starts here. Any read error ends the loop,
  // and callers compare the returned text with the count they expect.
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r.ok()) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

}  // namespace krav::transport::quic::testing
