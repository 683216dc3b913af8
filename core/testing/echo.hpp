// Test support: TCP and UDP echo servers on 127.0.0.1.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "net/conn/layers.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace krav::testsupport {

// Echoes one stream until it ends, then closes its write side.
inline awaitable<void> EchoStream(StreamConnPtr c) {
  std::vector<uint8_t> b(32768);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *n));
    if (!w.ok()) break;
  }
  net::closeWrite(*c);
  c->Close();
}

inline awaitable<void> EchoAccept(std::shared_ptr<net::socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(EchoStream(*c), "echo");
  }
}

// A TCP echo server for the life of the object.
class TcpEcho {
 public:
  TcpEcho() {
    auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    port = listener_->Addr()->GetAddrPort()->port;
    Spawn(EchoAccept(listener_), "echo accept");
  }
  ~TcpEcho() { listener_->Close(); }
  AddrPort Addr() const { return AddrPort{IpAddr::V4(127, 0, 0, 1), port}; }
  uint16_t port = 0;

 private:
  std::shared_ptr<net::socket::TcpListener> listener_;
};

inline awaitable<void> EchoPackets(std::shared_ptr<net::socket::UdpConn> c) {
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await c->ReadFrom(b);
    if (!r.ok()) co_return;
    (void)co_await c->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second);
  }
}

// A UDP echo server for the life of the object.
class UdpEcho {
 public:
  UdpEcho() {
    auto c = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    conn_ = *c;
    port = conn_->LocalAddr()->GetAddrPort()->port;
    Spawn(EchoPackets(conn_), "udp echo");
  }
  ~UdpEcho() { conn_->Close(); }
  AddrPort Addr() const { return AddrPort{IpAddr::V4(127, 0, 0, 1), port}; }
  uint16_t port = 0;

 private:
  std::shared_ptr<net::socket::UdpConn> conn_;
};

}  // namespace krav::testsupport
