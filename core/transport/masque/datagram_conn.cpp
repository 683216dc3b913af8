#include "transport/masque/datagram_conn.hpp"

#include "common/log/log.hpp"
#include "transport/masque/wire.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace krav::transport::masque {
namespace {

// The proxied packet in an HTTP/3 datagram of the request stream, or
// nothing for one to drop.
std::optional<std::span<const uint8_t>> proxiedPacket(std::span<const uint8_t> d, uint64_t streamId) {
  auto packet = ReadH3Datagram(d, streamId);
  if (!packet) {
    log::Debugln("dropping datagram: {}", packet.error().Message());
    return std::nullopt;
  }
  if (Error e = CheckIncomingPacket(*packet)) {
    log::Debugln("dropping proxied packet: {}", e.Message());
    return std::nullopt;
  }
  return *packet;
}

}  // namespace

awaitable<Result<std::vector<uint8_t>>> DatagramIpConn::ReadPacket(ContextPtr ctx) {
  for (;;) {
    if (closed_.load()) co_return ErrClosed();
    auto d = co_await conn_->ReceiveDatagram(ctx);
    if (!d) {
      closed_.store(true);
      co_return d.error();
    }
    if (auto packet = proxiedPacket(*d, streamId_)) co_return std::vector<uint8_t>(packet->begin(), packet->end());
  }
}

awaitable<Error> DatagramIpConn::ReadPackets(ContextPtr ctx, std::vector<std::span<const uint8_t>>& out) {
  out.clear();
  for (;;) {
    if (closed_.load()) co_return ErrClosed();
    if (Error e = co_await conn_->ReceiveDatagrams(ctx, batch_)) {
      closed_.store(true);
      co_return e;
    }
    for (const auto& d : batch_) {
      if (auto packet = proxiedPacket(d, streamId_)) out.push_back(*packet);
    }
    if (!out.empty()) co_return Error{};
  }
}

Result<std::optional<std::vector<uint8_t>>> DatagramIpConn::WritePacket(std::span<const uint8_t> packet) {
  if (closed_.load()) return ErrClosed();
  // The datagram's head and the packet's rewritten IP header in a small
  // buffer, the rest a view: the connection's queue joins them in its one
  // copy.
  constexpr size_t kRewritten = 40;  // the IPv6 header; IPv4's checksum covers less
  std::array<uint8_t, 8 + 1 + kRewritten> head;
  size_t at = 0;
  {
    std::vector<uint8_t> id;
    AppendVarint(id, streamId_ / 4);
    std::memcpy(head.data(), id.data(), id.size());
    at = id.size();
  }
  head[at++] = 0x00;  // context id
  const size_t k = std::min(packet.size(), kRewritten);
  std::memcpy(head.data() + at, packet.data(), k);
  if (Error e = ComposeDatagram(std::span(head).subspan(at, k))) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
    return std::optional<std::vector<uint8_t>>{};
  }
  Error e = conn_->SendDatagram(std::span<const uint8_t>(head.data(), at + k), packet.subspan(k));
  if (e.Is(quic::ErrDatagramTooLarge())) {
    auto icmp = TooBigICMP(packet);
    if (!icmp) return icmp.error();
    return std::optional<std::vector<uint8_t>>(std::move(*icmp));
  }
  if (e) return e;
  return std::optional<std::vector<uint8_t>>{};
}

}  // namespace krav::transport::masque
