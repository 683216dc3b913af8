/*
 * Makes a packet connection look like a stream with one fixed peer: writes go to the bound
 * address, and reads accept a datagram from any sender. All calls, deadlines and Close included,
 * end at the one inner connection, so the stream and datagram sides affect each other.
 */
#include "net/conn/bind_packet_conn.hpp"

namespace krav::net {

bindPacketConn::bindPacketConn(packet::EnhancePacketConnPtr pc, AddrPtr remote)
    : conn_(std::move(pc)), rAddr(std::move(remote)) {}

std::shared_ptr<bindPacketConn> NewBindPacketConn(DatagramConnPtr pc, AddrPtr rAddr) {
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(rAddr));
}

awaitable<Result<size_t>> bindPacketConn::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (!r.ok()) co_return r.error();
  co_return r->first;
}

// Hands back the inner operation without awaiting it, so b must stay valid until the caller has
// awaited the result.
awaitable<Result<size_t>> bindPacketConn::Write(std::span<const uint8_t> b) { return conn_->WriteTo(b, rAddr); }

Error bindPacketConn::Close() { return conn_->Close(); }

AddrPtr bindPacketConn::LocalAddr() const {
  if (auto a = conn_->LocalAddr()) return a;
  // One shared placeholder, built on first use, so callers get a non-null address even when the
  // inner connection has none.
  static const AddrPtr any = std::make_shared<UdpAddr>(IpAddr::V4(0, 0, 0, 0), 0);
  return any;
}

Error bindPacketConn::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }
Error bindPacketConn::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }
Error bindPacketConn::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

awaitable<Result<std::pair<size_t, AddrPtr>>> bindPacketConn::ReadFrom(std::span<uint8_t> b) {
  return conn_->ReadFrom(b);
}

awaitable<Result<size_t>> bindPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  return conn_->WriteTo(b, std::move(to));
}

awaitable<Result<PacketRead>> bindPacketConn::WaitReadFrom() { return conn_->WaitReadFrom(); }

}  // namespace krav::net
