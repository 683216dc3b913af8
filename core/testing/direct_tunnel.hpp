// Test support: a tunnel double for listener tests. It records the metadata
// of every stream and datagram it gets and carries them straight to the
// destination on loopback: streams are dialed and relayed, each datagram
// goes out on a fresh UDP socket and its first answer comes back through
// the packet's WriteBack. Streams asked for with DialTCPConn are dialled
// and handed back (the HTTP proxy's forwarded requests).
#pragma once

#include "common/async.hpp"
#include "common/tunnel.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

class DirectTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    Record(metadata, tcp_);
    auto dst = Destination(metadata);
    if (!dst.IsValid()) {
      conn->Close();
      co_return;
    }
    AddrPort to{dst, metadata.DstPort};
    auto out = co_await net::socket::TcpConn::Connect(to);
    if (!out.ok()) {
      conn->Close();
      co_return;
    }
    StreamConnPtr upstream = *out;
    co_await net::Relay(conn, upstream);
  }

  // Dials as HandleTCPConn does and hands the socket back; with
  // streamsOnly, asks for the stream instead, as a tunnel with a sniffer.
  awaitable<Result<StreamConnPtr>> DialTCPConn(Metadata metadata, StreamConnPtr inbound) override {
    (void)inbound;
    if (streamsOnly) co_return ErrDialNeedsStream();
    Record(metadata, tcp_);
    auto dst = Destination(metadata);
    if (!dst.IsValid()) co_return Error::New("direct tunnel: no address to dial");
    AddrPort to{dst, metadata.DstPort};
    auto out = co_await net::socket::TcpConn::Connect(to);
    if (!out.ok()) co_return out.error();
    co_return StreamConnPtr(*out);
  }

  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    Record(metadata, udp_);
    Spawn(Exchange(packet, metadata), "direct udp");
  }

  ::krav::NatTable& NatTable() override { throw std::logic_error("no NAT table in the test tunnel"); }

  // Waits (bounded) until n streams (datagrams) were handed over; copies.
  std::vector<Metadata> WaitTCP(size_t n) { return Wait(tcp_, n); }
  std::vector<Metadata> WaitUDP(size_t n) { return Wait(udp_, n); }
  size_t CountTCP() {
    std::lock_guard l(mu_);
    return tcp_.size();
  }
  std::atomic<bool> streamsOnly{false};

  size_t CountUDP() {
    std::lock_guard l(mu_);
    return udp_.size();
  }

 private:
  static IpAddr Destination(const Metadata& m) {
    if (m.DstIP.IsValid()) return m.DstIP;
    if (m.Host == "localhost") return IpAddr::V4(127, 0, 0, 1);
    auto ip = IpAddr::Parse(m.Host);
    return ip.ok() ? *ip : IpAddr();
  }

  static awaitable<void> Exchange(UDPPacketPtr packet, Metadata metadata) {
    auto dst = Destination(metadata);
    auto sock = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!dst.IsValid() || !sock.ok()) {
      packet->Drop();
      co_return;
    }
    auto conn = *sock;
    AddrPtr to = std::make_shared<UdpAddr>(dst, metadata.DstPort);
    std::vector<uint8_t> payload(packet->Data().begin(), packet->Data().end());
    auto sent = co_await conn->WriteTo(payload, to);
    (void)conn->SetReadDeadline(Clock::now() + kWait);
    std::vector<uint8_t> buf(65535);
    if (sent.ok()) {
      // Plain statements: g++ 12 mishandles temporaries of a co_await
      // inside a conditional expression.
      auto got = co_await conn->ReadFrom(buf);
      if (got.ok()) {
        std::span<const uint8_t> reply(buf.data(), got->first);
        AddrPtr from = got->second;
        (void)co_await packet->WriteBack(reply, from);
      }
    }
    packet->Drop();
    conn->Close();
  }

  void Record(const Metadata& m, std::vector<Metadata>& into) {
    {
      std::lock_guard l(mu_);
      into.push_back(m);
    }
    cv_.notify_all();
  }

  std::vector<Metadata> Wait(std::vector<Metadata>& list, size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kWait, [&] { return list.size() >= n; }))
      throw std::runtime_error("timed out waiting for the tunnel");
    return list;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Metadata> tcp_;
  std::vector<Metadata> udp_;
};

}  // namespace krav::testsupport
