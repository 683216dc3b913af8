// A connected UDP socket seen as a stream, as a "udp" dial gives it: each
// write sends one datagram to the peer, each read takes one datagram (one
// that does not fit the caller's bytes fails, as the socket's reads do).
#pragma once

#include "common/conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <memory>

namespace krav::component::dialer {

class UDPStreamConn final : public StreamConn {
 public:
  explicit UDPStreamConn(std::shared_ptr<net::socket::UdpConn> udp) : udp_(std::move(udp)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return udp_->Close(); }

  AddrPtr LocalAddr() const override { return udp_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return udp_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return udp_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return udp_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return udp_->SetWriteDeadline(t); }

  // The socket itself, for packet-level use.
  const std::shared_ptr<net::socket::UdpConn>& UDPConn() const { return udp_; }

 private:
  std::shared_ptr<net::socket::UdpConn> udp_;
};

}  // namespace krav::component::dialer
