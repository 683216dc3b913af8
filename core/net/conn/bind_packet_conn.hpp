// bindPacketConn: a packet connection used as a stream to its one peer.
// Every Write is one datagram to the bound address, every Read one datagram
// from anyone (the sender is dropped).
//
// A class cannot be a StreamConn and a DatagramConn at once (both declare
// Upstream, Close and the deadline operations), so the datagram side is
// reached through PacketConn() and the datagram calls below. The stream side
// has no Upstream: nothing below it is a stream.
#pragma once

#include "common/conn.hpp"
#include "net/packet/packet.hpp"

#include <memory>

namespace krav::net {

class bindPacketConn final : public StreamConn {
 public:
  bindPacketConn(packet::EnhancePacketConnPtr pc, AddrPtr rAddr);

  // One datagram, cut to b.size().
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // b as one datagram to the bound address.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;

  // The inner connection's; UDP 0.0.0.0:0 when it has none.
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override { return rAddr; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The datagram side, passed to the inner packet connection.
  const packet::EnhancePacketConnPtr& PacketConn() const { return conn_; }
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b);
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to);
  awaitable<Result<PacketRead>> WaitReadFrom();

 private:
  packet::EnhancePacketConnPtr conn_;
  AddrPtr rAddr;
};

std::shared_ptr<bindPacketConn> NewBindPacketConn(DatagramConnPtr pc, AddrPtr rAddr);

}  // namespace krav::net
