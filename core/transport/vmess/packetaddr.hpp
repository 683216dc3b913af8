// Datagram connections of the packet-address encoding (the codec is in
// packetaddr_codec.hpp).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vmess/packetaddr_codec.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::vmess {

// Errors: "packet addr: only IP addresses" for a name or an unset address.
Result<std::vector<uint8_t>> EncodePacketAddr(const AddrPtr& to, std::span<const uint8_t> payload);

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
