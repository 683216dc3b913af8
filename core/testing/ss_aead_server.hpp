// Test support: a classic Shadowsocks server made of the provider's own
// cipher side, for the methods no Debian peer speaks. Each stream's SOCKS5
// destination is dialed on loopback and relayed; each datagram goes on to
// its destination from a socket of its own, and the first answer comes
// back sealed. TCP and UDP share one port, which the server binds itself.
#pragma once

#include "common/async.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/socks5/socks5.hpp"

#include <memory>
#include <vector>

namespace krav::testsupport {

// Runs a loopback relay whose coroutines live apart from the object. Start binds a TCP and a UDP
// socket to one port number and spawns one loop for each; the loops are static and hold the
// sockets and the cipher by shared pointer, so they never touch the server object. A stream passes
// through the cipher, gives up its destination address and is then relayed until it ends. A
// datagram is opened in the loop and handed to a coroutine of its own, which waits for one answer.
// The destructor closes both sockets, and each loop returns at its first failed accept or read.
class SsAeadServer {
 public:
  using CipherPtr = transport::shadowsocks::CipherPtr;

  // False when no port took both sockets.
  bool Start(CipherPtr cipher) {
    cipher_ = std::move(cipher);
    // The system picks a free TCP port, but the same number may be taken for UDP; then the
    // listener is closed and a new number tried, up to 20 times. udp_ is set only once both
    // sockets are bound, so it serves as the success flag.
    for (int attempt = 0; attempt < 20 && !udp_; ++attempt) {
      auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      if (!l.ok()) continue;
      uint16_t p = (*l)->Addr()->GetAddrPort()->port;
      auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), p});
      if (!u.ok()) {
        (void)(*l)->Close();
        continue;
      }
      tcp_ = *l, udp_ = *u, port = p;
    }
    if (!udp_) return false;
    Spawn(accept(tcp_, cipher_), "ss server streams");
    Spawn(datagrams(udp_, cipher_), "ss server datagrams");
    return true;
  }
  ~SsAeadServer() {
    if (tcp_) (void)tcp_->Close();
    if (udp_) (void)udp_->Close();
  }

  uint16_t port = 0;

 private:
  static awaitable<void> accept(std::shared_ptr<net::socket::TcpListener> l, CipherPtr c) {
    for (;;) {
      auto raw = co_await l->Accept();
      if (!raw.ok()) co_return;
      Spawn(stream(*raw, c), "ss server stream");
    }
  }

  static awaitable<void> stream(StreamConnPtr raw, CipherPtr c) {
    (void)raw->SetReadDeadline(Clock::now() + kWait);
    auto s = c->StreamConn(raw);
    auto dst = co_await transport::socks5::ReadAddr0(*s);
    // Only a literal IP is accepted: a host name fails the parse and the connection is closed
    // without a lookup.
    auto ip = dst.ok() ? IpAddr::Parse(dst->Host()) : Result<IpAddr>(Error::New("no address"));
    if (!ip.ok()) {
      (void)raw->Close();
      co_return;
    }
    (void)raw->SetReadDeadline({});
    AddrPort to{*ip, dst->Port()};  // named: g++ 12 mishandles temporaries in co_await
    auto up = co_await net::socket::TcpConn::Connect(to);
    if (!up.ok()) {
      (void)raw->Close();
      co_return;
    }
    co_await net::Relay(s, *up);
  }

  static awaitable<void> datagrams(std::shared_ptr<net::socket::UdpConn> u, CipherPtr c) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r.ok()) co_return;
      auto plain = c->Unpack(std::span<uint8_t>(b.data(), r->first));
      if (!plain.ok()) continue;
      size_t al = transport::shadowsocks::SocksAddrLen(*plain);
      AddrPtr to = al ? transport::shadowsocks::SocksAddrToUDP(plain->first(al)) : nullptr;
      if (!to) continue;
      auto out = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      if (!out.ok()) continue;
      // A copy, because the loop reads the next datagram into b while answer is still at work.
      std::vector<uint8_t> payload(plain->begin() + long(al), plain->end());
      Spawn(answer(u, *out, c, to, std::move(payload), r->second), "ss server answer");
    }
  }

  static awaitable<void> answer(std::shared_ptr<net::socket::UdpConn> u, std::shared_ptr<net::socket::UdpConn> out,
                                CipherPtr c, AddrPtr to, std::vector<uint8_t> payload, AddrPtr client) {
    (void)out->SetReadDeadline(Clock::now() + kWait);
    std::vector<uint8_t> b(65536);
    if ((co_await out->WriteTo(payload, to)).ok()) {
      auto r = co_await out->ReadFrom(b);
      auto from = r.ok() ? transport::socks5::ParseAddrToSocksAddr(r->second) : std::nullopt;
      if (from) {
        // The client expects the sender's address in SOCKS5 form ahead of the data: a 100-byte
        // answer from an IPv4 peer makes 7 + 100 = 107 bytes of plaintext, before the cipher's
        // overhead.
        auto a = from->Bytes();
        std::vector<uint8_t> plain(a.begin(), a.end());
        plain.insert(plain.end(), b.begin(), b.begin() + long(r->first));
        std::vector<uint8_t> packet(plain.size() + c->Overhead());
        auto p = c->Pack(packet, plain);
        if (p.ok()) (void)co_await u->WriteTo(*p, client);
      }
    }
    (void)out->Close();
  }

  CipherPtr cipher_;
  std::shared_ptr<net::socket::TcpListener> tcp_;
  std::shared_ptr<net::socket::UdpConn> udp_;
};

}  // namespace krav::testsupport
