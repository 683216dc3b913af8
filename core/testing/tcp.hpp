// Test support: connected TCP pairs on 127.0.0.1.
#pragma once

#include "common/async.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace krav::testsupport {

inline std::shared_ptr<net::socket::TcpListener> ListenLoopback() {
  auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  return *l;
}

struct TcpPair {
  StreamConnPtr client, server;
};

// Both ends carry read deadlines of kWait, so a broken test ends.
inline TcpPair MakeTcpPair() {
  auto l = ListenLoopback();
  auto c = RunSync(net::socket::TcpConn::Connect(*l->Addr()->GetAddrPort()));
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  auto s = RunSync(l->Accept());
  if (!s.ok()) throw std::runtime_error(s.error().Message());
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  (void)(*s)->SetReadDeadline(Clock::now() + kWait);
  return {*c, *s};
}

// A connected pair without deadlines, for tests of the deadlines themselves.
inline awaitable<TcpPair> ConnectTcpPair() {
  auto l = ListenLoopback();
  auto c = co_await net::socket::TcpConn::Connect(*l->Addr()->GetAddrPort());
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  auto s = co_await l->Accept();
  if (!s.ok()) throw std::runtime_error(s.error().Message());
  co_return TcpPair{*c, *s};
}

// Everything the stream gives until its end (or an error).
inline awaitable<std::string> ReadAll(StreamConnPtr c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n.ok()) co_return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace krav::testsupport
