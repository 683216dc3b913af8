// VLESS, the client side: one request header (version 0, the user's UUID,
// addons, command, destination) in front of the first payload, a response
// header (version 0, addons skipped) in front of the server's first bytes,
// and plain bytes after that. UDP datagrams travel with a 2-byte length.
// Nothing here encrypts: TLS, REALITY or VLESS encryption below does.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vless/codec.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::vless {

// "short buffer": a datagram longer than the reader's buffer (it is read
// and dropped, so the next read starts at the next datagram).
const Error& ErrShortBuffer();
// "packet too large": a datagram over 65535 bytes, which the length cannot
// carry (refused rather than split).
const Error& ErrPacketTooLarge();

class Conn final : public StreamConn {
 public:
  Conn(StreamConnPtr conn, Client client, DstAddr dst)
      : conn_(std::move(conn)), client_(std::move(client)), dst_(std::move(dst)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override { return conn_->Close(); }

  std::shared_ptr<StreamConn> Upstream() const override { return conn_; }
  std::optional<bool> NeedHandshake() const override { return !sent_.load(); }
  bool ReaderReplaceable() const override { return received_.load(); }
  bool WriterReplaceable() const override { return sent_.load(); }
  bool ReaderPossiblyReplaceable() const override { return !received_.load(); }
  bool WriterPossiblyReplaceable() const override { return !sent_.load(); }

 private:
  awaitable<Status> readResponse();

  StreamConnPtr conn_;
  Client client_;
  DstAddr dst_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> received_{false};
  AsyncMutex writeMu_;
};

// The connection for a request: the Conn, or Vision over it (and conn
// below it) when the addons carry the flow "xtls-rprx-vision".
Result<StreamConnPtr> NewConn(StreamConnPtr conn, const Client& client, const DstAddr& dst);

// Datagrams of one UDP request (command 2), each with a 2-byte length.
class PacketConn final : public DatagramConn {
 public:
  PacketConn(StreamConnPtr conn, AddrPtr remote) : conn_(std::move(conn)), remote_(std::move(remote)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  // The address is not carried: every datagram goes to the request's one.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const StreamConnPtr& Stream() const { return conn_; }

 private:
  awaitable<Result<size_t>> readLength();

  StreamConnPtr conn_;
  AddrPtr remote_;
  AsyncMutex writeMu_;
};

}  // namespace krav::transport::vless
