// UDP over TCP: datagrams inside one stream, each as its address (type 0
// IPv4, 1 IPv6, 2 a name), a 2-byte length and the payload. The stream's
// request names a marker domain that tells the server the version; version
// 2 opens with a header (a connect flag and the flow's destination) sent
// with the first datagram. The markers are shared with the inbound side.
#pragma once

#include "common/conn.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

// The marker of a version in SOCKS5 form with port 0.
std::vector<uint8_t> MarkerSocksAddr(int version);

struct Request {
  bool IsConnect = false;
  std::vector<uint8_t> Destination;  // SOCKS5 form
};
// The version 2 header, on the server side.
awaitable<Result<Request>> ReadRequest(StreamConn& c);

// One datagram as a server reads it: with its address (family 0 IPv4, 1
// IPv6, 2 a name; port) unless the flow is connected (v2 with the flag),
// then a 2-byte length and the payload. A name that is an IP text gives the
// address.
struct ServerDatagram {
  AddrPort addr;
  std::string host;
  std::vector<uint8_t> payload;
};
awaitable<Result<ServerDatagram>> ReadServerDatagram(StreamConn& c, bool withAddr);

// Datagrams over one stream. version 2 with a destination writes the header
// with the first datagram; servers and version 1 pass none.
class PacketConn final : public DatagramConn {
 public:
  PacketConn(StreamConnPtr c, std::vector<uint8_t> header = {}) : c_(std::move(c)), header_(std::move(header)) {}
  static std::shared_ptr<PacketConn> Client(StreamConnPtr c, int version, const AddrPtr& destination);

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  Error Close() override { return c_->Close(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  StreamConnPtr c_;
  std::vector<uint8_t> header_;  // sent once, in front of the first datagram
};

}  // namespace krav::transport::uot
