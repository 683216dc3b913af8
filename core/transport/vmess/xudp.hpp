// XUDP client datagrams over a mux stream (frames in xudp_frame.hpp).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vmess/xudp_frame.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace krav::transport::vmess {

// Client datagrams over a mux stream; the first write opens the flow to
// the address it names.
class XUDPConn final : public DatagramConn {
 public:
  XUDPConn(StreamConnPtr stream, AddrPtr dst, std::array<uint8_t, 8> globalID)
      : stream_(std::move(stream)), dst_(std::move(dst)), globalID_(globalID) {}

  // Datagrams of frames without an address come from the last named one
  // (the first destination at the start); keep-alive frames are skipped.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  Error Close() override { return stream_->Close(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }

 private:
  StreamConnPtr stream_;
  AddrPtr dst_;
  AddrPtr lastFrom_;
  std::array<uint8_t, 8> globalID_;
  bool opened_ = false;
  AsyncMutex writeMu_;
};

}  // namespace krav::transport::vmess
