// Target addresses in the SOCKS5 form (type 1 IPv4, 3 domain, 4 IPv6, then
// a big-endian port), and UDP over a session connection: datagrams framed as
// address length, payload length, address, payload.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::sudoku {

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
awaitable<Result<std::string>> DecodeAddress(StreamConn& r);
// The same over bytes already in hand (stream open payloads); trailing
// bytes are ignored.
Result<std::string> DecodeAddressBytes(std::span<const uint8_t> b);

awaitable<Status> WriteDatagram(StreamConn& w, std::string_view addr, std::span<const uint8_t> payload);
struct Datagram {
  std::string addr;
  std::vector<uint8_t> payload;
};
awaitable<Result<Datagram>> ReadDatagram(StreamConn& r);
// Everything but the payload: the address and the payload's length.
awaitable<Result<std::pair<std::string, size_t>>> readDatagramHeaderAndAddress(StreamConn& r);

// An IP literal with a port; IPv4-mapped addresses become IPv4.
Result<AddrPort> parseDatagramUDPAddr(std::string_view text);

// Datagrams over one session connection. Writers are serialised so that
// datagrams stay whole; one task reads.
class UoTPacketConn final : public DatagramConn {
 public:
  explicit UoTPacketConn(StreamConnPtr conn) : conn_(std::move(conn)) {}

  // A datagram larger than b is dropped with "short buffer"; one from an
  // address that is no IP literal is dropped and the next one read.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  StreamConnPtr conn_;
  AsyncMutex writeMu_;
};

inline std::shared_ptr<UoTPacketConn> NewUoTPacketConn(StreamConnPtr conn) {
  return std::make_shared<UoTPacketConn>(std::move(conn));
}

}  // namespace krav::transport::sudoku
