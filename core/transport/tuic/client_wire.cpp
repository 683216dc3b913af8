/*
 * Turns the bytes a server sent into what a client's associations consume, with the version's
 * codec picked by a flag. DatagramAssoc and UniPacket find the association a packet belongs to; an
 * AssocInput then takes that packet's bytes and gives out its payload and sender. Nothing here
 * reads from the network.
 */
#include "transport/tuic/client_wire.hpp"

#include "transport/tuic/v4.hpp"

#include <algorithm>

namespace krav::transport::tuic::clientwire {

std::optional<uint32_t> DatagramAssoc(std::span<const uint8_t> datagram, bool isV5) {
  if (isV5) {
    // The head is checked before the body, so a heartbeat or a packet of the other version ends
    // here without being parsed as a packet.
    auto head = v5::ReadCommandHead(datagram);
    if (!head.ok() || head->VER != v5::kVersion || head->TYPE != v5::Packet) return std::nullopt;
    auto p = v5::ReadPacket(datagram);
    if (!p.ok()) return std::nullopt;
    return p->ASSOC_ID;
  }
  auto head = v4::ReadCommandHead(datagram);
  if (!head.ok() || head->VER != v4::kVersion || head->TYPE != v4::Packet) return std::nullopt;
  auto p = v4::ReadPacket(datagram);
  if (!p.ok()) return std::nullopt;
  return p->ASSOC_ID;
}

size_t DecodePacket(std::span<const uint8_t> b, bool isV5, Error& err) {
  if (isV5) {
    v5::PacketCmd p;
    return v5::PacketCmd::Decode(b, p, err);
  }
  v4::PacketCmd p;
  return v4::PacketCmd::Decode(b, p, err);
}

Result<std::pair<uint32_t, std::vector<uint8_t>>> UniPacket(std::span<const uint8_t> cmd, bool isV5) {
  std::vector<uint8_t> out;
  if (isV5) {
    auto p = v5::ReadPacket(cmd);
    if (!p.ok()) return p.error();
    out.reserve(p->WireLen());
    p->WriteTo(out);
    return std::pair<uint32_t, std::vector<uint8_t>>{p->ASSOC_ID, std::move(out)};
  }
  auto p = v4::ReadPacket(cmd);
  if (!p.ok()) return p.error();
  out.reserve(p->BytesLen());
  p->WriteTo(out);
  return std::pair<uint32_t, std::vector<uint8_t>>{p->ASSOC_ID, std::move(out)};
}

AssocInput::AssocInput(bool isV5, lru::NowFunc now) : v5_(isV5) {
  if (v5_) defrag_ = std::make_unique<v5::deFragger>(std::move(now));
}

bool AssocInput::Take(std::span<const uint8_t> cmd, std::vector<uint8_t>& data, AddrPtr& from, Error& err) {
  if (v5_) {
    auto p = v5::ReadPacket(cmd);
    if (!p.ok()) {
      err = p.error();
      return false;
    }
    v5::Assembled whole;
    // False with err left as it was: no whole packet yet, which is not a failure.
    if (!defrag_->Feed(*p, whole)) return false;
    data.assign(whole.packet.DATA.begin(), whole.packet.DATA.end());
    from = whole.packet.ADDR.UDPAddr();
    return true;
  }
  auto p = v4::ReadPacket(cmd);
  if (!p.ok()) {
    err = p.error();
    return false;
  }
  // Copied, since DATA is a view into cmd and the result must not depend on how long cmd lives.
  data.assign(p->DATA.begin(), p->DATA.end());
  from = p->ADDR.UDPAddr();
  return true;
}

}  // namespace krav::transport::tuic::clientwire
