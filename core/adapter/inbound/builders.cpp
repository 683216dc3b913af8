/*
 * Fills in the Metadata record for a new inbound TCP stream, HTTP or CONNECT request, or UDP
 * datagram. Each builder takes the destination from the target bytes or host text and the two ends
 * from the connection or packet. The result of the destination parser is not checked, so a target
 * it refuses still yields a record, only without a destination. The additions run last and can
 * therefore overwrite anything a builder has set.
 */
#include "adapter/inbound/builders.hpp"

#include "adapter/inbound/target.hpp"

namespace krav::adapter::inbound {

namespace {

void SetSource(Metadata& m, const AddrPtr& remote, const AddrPtr& local) {
  WithSrcAddr(remote)(m);
  WithInAddr(local)(m);
}

}  // namespace

Metadata NewSocket(std::span<const uint8_t> target, const StreamConn& conn, Type type,
                   const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = type;
  SetDestinationFromSocksAddr(m, target);
  SetSource(m, conn.RemoteAddr(), conn.LocalAddr());
  ApplyAdditions(m, additions);
  return m;
}

Metadata NewHTTP(std::span<const uint8_t> target, const StreamConn& src, const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = Type::HTTP;
  m.RawSrcAddr = src.RemoteAddr();
  m.RawDstAddr = src.LocalAddr();
  SetDestinationFromSocksAddr(m, target);
  SetSource(m, m.RawSrcAddr, m.RawDstAddr);
  ApplyAdditions(m, additions);
  return m;
}

Metadata NewHTTPS(std::string_view host, const StreamConn& conn, const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = Type::HTTPS;
  m.RawSrcAddr = conn.RemoteAddr();
  m.RawDstAddr = conn.LocalAddr();
  SetDestinationFromConnectHost(m, host);
  SetSource(m, m.RawSrcAddr, m.RawDstAddr);
  ApplyAdditions(m, additions);
  return m;
}

Metadata NewPacket(std::span<const uint8_t> target, const UDPPacket& packet, Type type,
                   const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = type;
  SetDestinationFromSocksAddr(m, target);
  m.RawSrcAddr = packet.LocalAddr();
  // Must follow the destination step, because UDPAddr works from the fields of m; a null result
  // leaves RawDstAddr unset.
  if (auto udp = m.UDPAddr()) m.RawDstAddr = udp;
  WithSrcAddr(m.RawSrcAddr)(m);
  // InAddr is an optional interface of a packet: the cast gives null for a type without it, and
  // the inbound fields then stay unset.
  if (auto* in = dynamic_cast<const UDPPacketInAddr*>(&packet)) WithInAddr(in->InAddr())(m);
  ApplyAdditions(m, additions);
  return m;
}

}  // namespace krav::adapter::inbound
