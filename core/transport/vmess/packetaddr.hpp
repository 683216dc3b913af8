// The packet-address encoding: a UDP flow to the marker destination
// "sp.packet-addr.v2fly.arpa":443 whose every datagram starts with its own
// address (type 1 IPv4 or 2 IPv6, the address, the port), as the v2fly
// project's packetaddr package defines it. One flow serves every
// destination; names are not carried.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::vmess {

inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;

// The marker destination in SOCKS5 form.
std::vector<uint8_t> PacketAddrMarker();

// Errors: "packet addr: only IP addresses" for a name or an unset address.
Result<std::vector<uint8_t>> EncodePacketAddr(const AddrPtr& to, std::span<const uint8_t> payload);
struct PacketAddrDatagram {
  AddrPtr from;
  std::span<const uint8_t> payload;
};
// Errors: "packet addr: invalid address".
Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> packet);

// Datagrams of one packet stream (each Read one datagram, each Write one).
class StreamPacketConn final : public DatagramConn {
 public:
  StreamPacketConn(StreamConnPtr stream, AddrPtr remote) : stream_(std::move(stream)), remote_(std::move(remote)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  Error Close() override { return stream_->Close(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }

 private:
  StreamConnPtr stream_;
  AddrPtr remote_;
};

// Every datagram with its address inside a flow to the marker.
class PacketAddrConn final : public DatagramConn {
 public:
  explicit PacketAddrConn(DatagramConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  Error Close() override { return inner_->Close(); }
  DatagramConnPtr Upstream() const override { return inner_; }

 private:
  DatagramConnPtr inner_;
  std::vector<uint8_t> rbuf_;
};

}  // namespace krav::transport::vmess
