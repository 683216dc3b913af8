#include "transport/masque/datagram_conn.hpp"

#include "common/log/log.hpp"
#include "transport/masque/wire.hpp"

namespace krav::transport::masque {

awaitable<Result<std::vector<uint8_t>>> DatagramIpConn::ReadPacket(ContextPtr ctx) {
  for (;;) {
    if (closed_.load()) co_return ErrClosed();
    auto d = co_await conn_->ReceiveDatagram(ctx);
    if (!d) {
      closed_.store(true);
      co_return d.error();
    }
    auto packet = ReadH3Datagram(*d, streamId_);
    if (!packet) {
      log::Debugln("dropping datagram: {}", packet.error().Message());
      continue;
    }
    if (Error e = CheckIncomingPacket(*packet)) {
      log::Debugln("dropping proxied packet: {}", e.Message());
      continue;
    }
    co_return std::vector<uint8_t>(packet->begin(), packet->end());
  }
}

Result<std::optional<std::vector<uint8_t>>> DatagramIpConn::WritePacket(std::span<const uint8_t> packet) {
  if (closed_.load()) return ErrClosed();
  std::vector<uint8_t> datagram = H3Datagram(streamId_, packet);
  if (Error e = ComposeDatagram(std::span(datagram).subspan(datagram.size() - packet.size()))) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
    return std::optional<std::vector<uint8_t>>{};
  }
  Error e = conn_->SendDatagram(datagram);
  if (e.Is(quic::ErrDatagramTooLarge())) {
    auto icmp = TooBigICMP(packet);
    if (!icmp) return icmp.error();
    return std::optional<std::vector<uint8_t>>(std::move(*icmp));
  }
  if (e) return e;
  return std::optional<std::vector<uint8_t>>{};
}

}  // namespace krav::transport::masque
