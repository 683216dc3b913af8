// Trojan: the password key, the request header that opens a connection and
// the UDP packet form carried after a UDP-associate header, with a packet
// connection over one secured stream. Nothing here encrypts; the stream
// below (TLS, WebSocket, a gRPC tunnel) does.
//
// Datagrams keep their boundaries: a payload over kMaxPacketPayload bytes
// is refused rather than split (the far end would deliver the pieces as
// separate datagrams), and a reader whose buffer is too short for a
// datagram gets what fits while the rest of that datagram is dropped.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/trojan/constants.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::trojan {

using Key = std::array<uint8_t, KeyLength>;

// The lowercase hexadecimal SHA-224 of the password.
Key NewKey(std::string_view password);

// key CR LF command address CR LF, in one write of w.
awaitable<Status> WriteHeader(StreamConn& w, uint8_t command, std::span<const uint8_t> socksAddr, const Key& key);
// The header's bytes, for callers that send it together with payload.
std::vector<uint8_t> EncodeHeader(uint8_t command, std::span<const uint8_t> socksAddr, const Key& key);

// "packet too large": a payload over kMaxPacketPayload bytes.
const Error& ErrPacketTooLarge();

// One packet (address, length, CR LF, payload) in one write; gives the
// payload length.
awaitable<Result<size_t>> WritePacket(StreamConn& w, std::span<const uint8_t> socksAddr,
                                      std::span<const uint8_t> payload);

struct ReadPacketResult {
  AddrPtr from;
  size_t n = 0;       // payload bytes placed in the buffer
  size_t remain = 0;  // payload bytes of this packet still on the stream
};
// One packet into buf (at least kMinReadBuffer bytes: it also holds the
// address and the length while they are read). Only IPv4 and IPv6 sources
// are accepted. Errors: "read addr error", "parse addr error", "read length
// error", "packet invalid", "read crlf error", "read packet error".
awaitable<Result<ReadPacketResult>> ReadPacket(StreamConn& r, std::span<uint8_t> buf);

// Datagrams to and from any address over one Trojan UDP stream.
class PacketConn final : public DatagramConn {
 public:
  explicit PacketConn(StreamConnPtr conn) : conn_(std::move(conn)) {}

  // One datagram; when it is longer than b, the rest is read and dropped.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  // One datagram of at most kMaxPacketPayload bytes.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  // One datagram in a pooled 16 KiB buffer.
  awaitable<Result<PacketRead>> WaitReadFrom() override;

  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const StreamConnPtr& Stream() const { return conn_; }

 private:
  StreamConnPtr conn_;
  AsyncMutex readMu_;  // one packet reader at a time
};

}  // namespace krav::transport::trojan
