#include "transport/vmess/packetaddr.hpp"

#include "transport/socks5/socks5.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vmess {

std::vector<uint8_t> PacketAddrMarker() {
  std::vector<uint8_t> out = {3, uint8_t(kPacketAddrDomain.size())};
  out.insert(out.end(), kPacketAddrDomain.begin(), kPacketAddrDomain.end());
  out.push_back(uint8_t(kPacketAddrPort >> 8));
  out.push_back(uint8_t(kPacketAddrPort & 0xff));
  return out;
}

Result<std::vector<uint8_t>> EncodePacketAddr(const AddrPtr& to, std::span<const uint8_t> payload) {
  auto socks = socks5::ParseAddrToSocksAddr(to);
  if (!socks || socks->empty() || socks->Bytes()[0] == socks5::AtypDomainName)
    return Error::New("packet addr: only IP addresses");
  auto b = socks->Bytes();
  std::vector<uint8_t> out;
  out.reserve(b.size() + payload.size());
  out.push_back(b[0] == socks5::AtypIPv4 ? 1 : 2);
  out.insert(out.end(), b.begin() + 1, b.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> packet) {
  static const Error& bad = *new Error(Error::New("packet addr: invalid address"));
  if (packet.empty()) return bad;
  size_t ipLen = packet[0] == 1 ? 4 : packet[0] == 2 ? 16 : 0;
  if (ipLen == 0 || packet.size() < 1 + ipLen + 2) return bad;
  IpAddr ip = IpAddr::FromBytes(packet.data() + 1, ipLen);
  uint16_t port = uint16_t(packet[1 + ipLen] << 8 | packet[2 + ipLen]);
  return PacketAddrDatagram{std::make_shared<UdpAddr>(ip, port), packet.subspan(3 + ipLen)};
}

awaitable<Result<std::pair<size_t, AddrPtr>>> StreamPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await stream_->Read(b);
  if (!r.ok()) co_return r.error();
  co_return std::pair<size_t, AddrPtr>(*r, remote_);
}

awaitable<Result<size_t>> StreamPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr) {
  co_return co_await stream_->Write(b);
}

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketAddrConn::ReadFrom(std::span<uint8_t> b) {
  if (rbuf_.empty()) rbuf_.resize(65536);
  auto r = co_await inner_->ReadFrom(rbuf_);
  if (!r.ok()) co_return r.error();
  auto d = DecodePacketAddr(std::span<const uint8_t>(rbuf_.data(), r->first));
  if (!d.ok()) co_return d.error();
  size_t n = std::min(b.size(), d->payload.size());
  std::memcpy(b.data(), d->payload.data(), n);
  co_return std::pair<size_t, AddrPtr>(n, d->from);
}

awaitable<Result<size_t>> PacketAddrConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto packet = EncodePacketAddr(to, b);
  if (!packet.ok()) co_return packet.error();
  auto w = co_await inner_->WriteTo(*packet, nullptr);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

}  // namespace krav::transport::vmess
