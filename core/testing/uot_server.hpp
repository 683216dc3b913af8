// Test support: a Shadowsocks server that takes UDP-over-TCP streams (the
// marker destination of version 1 or 2), which shadowsocks-libev does not.
// Each datagram comes back reversed to its sender, or, in relay mode, goes
// to its real destination on loopback and the answers come back.
#pragma once

#include "common/async.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/uot/uot.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace krav::testsupport {

inline awaitable<void> UotRelayReplies(std::shared_ptr<net::socket::UdpConn> udp,
                                       std::shared_ptr<transport::uot::PacketConn> pc) {
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await udp->ReadFrom(b);
    if (!r.ok()) co_return;
    if (!(co_await pc->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) co_return;
  }
}

// One stream: the request must name the version's marker (version 2's
// destination header lands in *header when given).
inline awaitable<void> UotServeOne(StreamConnPtr raw, transport::shadowsocks::CipherPtr cipher, int version,
                                   std::vector<uint8_t>* header, bool relay) {
  (void)raw->SetReadDeadline(Clock::now() + kWait);
  auto c = cipher->StreamConn(raw);
  auto marker = transport::uot::MarkerSocksAddr(version);
  std::vector<uint8_t> got(marker.size());
  if (!(co_await net::ReadFull(*c, got)).ok() || got != marker) co_return;
  if (version == 2) {
    auto req = co_await transport::uot::ReadRequest(*c);
    if (!req.ok()) co_return;
    if (header) *header = req->Destination;
  }
  auto pc = std::make_shared<transport::uot::PacketConn>(c);
  std::shared_ptr<net::socket::UdpConn> udp;
  if (relay) {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return;
    udp = *u;
    Spawn(UotRelayReplies(udp, pc), "uot replies");
  }
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (!r.ok()) break;
    if (relay) {
      if (!(co_await udp->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
      continue;
    }
    std::reverse(b.begin(), b.begin() + long(r->first));
    if (!(co_await pc->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
  }
  if (udp) udp->Close();
}

// Every stream the listener accepts, until it closes.
inline awaitable<void> UotServe(std::shared_ptr<net::socket::TcpListener> l, transport::shadowsocks::CipherPtr cipher,
                                int version, bool relay) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(UotServeOne(*c, cipher, version, nullptr, relay), "uot stream");
  }
}

}  // namespace krav::testsupport
