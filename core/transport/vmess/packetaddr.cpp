/*
 * Puts datagram connections on top of other connections. StreamPacketConn makes a packet stream
 * look like one with a fixed peer, while PacketAddrConn prefixes outgoing payloads with their
 * destination and strips the sender's address from incoming ones. The AddrPtr form of
 * EncodePacketAddr bridges to the codec by way of the SOCKS5 form.
 */
#include "transport/vmess/packetaddr.hpp"

#include "transport/socks5/socks5.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vmess {

Result<std::vector<uint8_t>> EncodePacketAddr(const AddrPtr& to, std::span<const uint8_t> payload) {
  auto socks = socks5::ParseAddrToSocksAddr(to);
  if (!socks || socks->empty() || socks->Bytes()[0] == socks5::AtypDomainName)
    return Error::New("packet addr: only IP addresses");
  auto b = socks->Bytes();
  // The SOCKS5 form is a type byte, the address and a two-byte port, so size minus 3 is the
  // address length: 7 bytes give 4 for IPv4.
  IpAddr ip = IpAddr::FromBytes(b.data() + 1, b.size() - 3);
  return EncodePacketAddr(ip, uint16_t(b[b.size() - 2] << 8 | b.back()), payload);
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
  // Allocated on the first read and then reused. Reading here rather than into b leaves room for
  // the address prefix.
  if (rbuf_.empty()) rbuf_.resize(65536);
  auto r = co_await inner_->ReadFrom(rbuf_);
  if (!r.ok()) co_return r.error();
  auto d = DecodePacketAddr(std::span<const uint8_t>(rbuf_.data(), r->first));
  if (!d.ok()) co_return d.error();
  // A payload longer than b is cut to fit and its tail is lost, as with a UDP socket.
  size_t n = std::min(b.size(), d->payload.size());
  std::memcpy(b.data(), d->payload.data(), n);
  co_return std::pair<size_t, AddrPtr>(n, d->from);
}

awaitable<Result<size_t>> PacketAddrConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto packet = EncodePacketAddr(to, b);
  if (!packet.ok()) co_return packet.error();
  auto w = co_await inner_->WriteTo(*packet, nullptr);
  if (!w.ok()) co_return w.error();
  // Callers count payload bytes, so the added prefix is left out.
  co_return b.size();
}

}  // namespace krav::transport::vmess
