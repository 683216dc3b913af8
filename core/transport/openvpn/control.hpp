// The OpenVPN control channel under the TLS session: the opcode byte, the
// control packet codec with its acknowledgement array, tls-crypt wrapping,
// reliable ordered delivery of control messages per key id, the stream the
// TLS client runs on, and the packet I/O over a UDP socket or a TCP stream.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/openvpn/codec.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::openvpn {

// The packet transport under the control and data channels.
class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) = 0;
  virtual AddrPtr RemoteAddr() const = 0;
  virtual awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) = 0;
  // Several packets, lens[i] bytes each back to back in data; the links
  // send them with as few system calls as they can.
  virtual awaitable<Status> WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens);
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// A socket time-out that coincides with an ended context is that context's
// error.
Error contextIOError(const ContextPtr& ctx, Error e);

// UDP: one packet per datagram.
class DatagramPacketIO final : public PacketIO {
 public:
  DatagramPacketIO(DatagramConnPtr conn, AddrPtr remote);
  Error Close() override;
  AddrPtr LocalAddr() const override;
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override;
  AddrPtr RemoteAddr() const override { return remote_; }
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override;
  awaitable<Status> WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) override;

 private:
  DatagramConnPtr conn_;
  AddrPtr remote_;
  std::vector<uint8_t> rbuf_;
  std::mutex deadlineMu_;
  TimePoint readDeadline_{}, writeDeadline_{};
};

// TCP: each packet behind its 16-bit length; writes never interleave.
class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(StreamConnPtr conn);
  Error Close() override;
  AddrPtr LocalAddr() const override;
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override;
  AddrPtr RemoteAddr() const override;
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override;
  awaitable<Status> WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) override;

 private:
  StreamConnPtr conn_;
  std::mutex deadlineMu_;
  TimePoint readDeadline_{}, writeDeadline_{};
  AsyncMutex writeMu_;
  std::vector<uint8_t> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
};

// What all key ids of one client share: the session ids, tls-crypt and its
// packet counter and replay filter.
struct ControlSession {
  std::shared_ptr<TLSCrypt> crypt;
  SessionID local{};
  std::mutex mu;
  SessionID remote{};  // all zero until learned
  uint32_t sendPacketID = 0;
  ReplayFilter replay;
  std::function<uint32_t()> clock;  // Unix seconds, low 32 bits

  SessionID Remote() {
    std::lock_guard l(mu);
    return remote;
  }
};
using ControlSessionPtr = std::shared_ptr<ControlSession>;

// Reliable ordered control messages of one key id.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  ControlChannel(PacketIOPtr io, ControlSessionPtr session, uint8_t keyID);

  awaitable<Result<uint32_t>> Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload);
  awaitable<Status> SendAck(ContextPtr ctx);
  awaitable<Result<ControlPacket>> Read(ContextPtr ctx);
  // Every unacknowledged message again.
  awaitable<Status> RetransmitPending(ContextPtr ctx);
  // The unacknowledged messages whose time has come, each then waiting
  // twice as long; hard resets are left to their own loop.
  awaitable<Status> RetransmitDue(ContextPtr ctx, TimePoint now);
  SessionID RemoteSessionID() const { return session_->Remote(); }
  uint8_t KeyID() const { return keyID_; }
  size_t Pending() const;
  const PacketIOPtr& IO() const { return io_; }

  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  static constexpr auto kRetransmitFirst = std::chrono::seconds(2);
  static constexpr auto kRetransmitMax = std::chrono::seconds(16);

 private:
  struct Sent {
    ControlPacket packet;
    TimePoint due;
    Clock::duration wait;
  };
  awaitable<Status> writeControlPacket(ContextPtr ctx, const ControlPacket& p);
  awaitable<Result<std::optional<ControlPacket>>> readControlPacket(ContextPtr ctx);
  std::vector<uint32_t> takeAcks();  // under mu_

  PacketIOPtr io_;
  ControlSessionPtr session_;
  const uint8_t keyID_;
  mutable std::mutex mu_;
  uint32_t sendMessage_ = 0;
  uint32_t recvMessage_ = 0;
  std::vector<uint32_t> ackPending_;
  std::map<uint32_t, Sent> pending_;
  std::map<uint32_t, ControlPacket> recvPending_;
  TimePoint readDeadline_{}, writeDeadline_{};
};
using ControlChannelPtr = std::shared_ptr<ControlChannel>;

// The byte stream of one TLS session over a control channel. A write is
// sent as messages of at most kMaxControlPayload bytes.
class ControlConn final : public StreamConn {
 public:
  explicit ControlConn(ControlChannelPtr channel) : channel_(std::move(channel)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  AddrPtr LocalAddr() const override { return channel_->IO()->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return channel_->IO()->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  ControlChannelPtr channel_;
  std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  bool closed_ = false;
};

}  // namespace krav::transport::openvpn
