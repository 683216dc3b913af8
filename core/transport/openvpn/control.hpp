// The OpenVPN control channel under the TLS session: the opcode byte, the
// control packet codec with its acknowledgement array, tls-crypt wrapping,
// reliable ordered delivery of control messages per key id, the stream the
// TLS client runs on, and the packet I/O over a UDP socket or a TCP stream.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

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

enum class Opcode : uint8_t {
  ControlHardResetClientV1 = 1,
  ControlHardResetServerV1 = 2,
  ControlSoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  ControlHardResetClientV2 = 7,
  ControlHardResetServerV2 = 8,
  DataV2 = 9,
  ControlHardResetClientV3 = 10,
  ControlWkcV1 = 11,
};

std::string_view OpcodeName(uint8_t op);
inline std::string_view OpcodeName(Opcode op) { return OpcodeName(static_cast<uint8_t>(op)); }
// Opcodes of control packets (1-5, 7, 8, 10, 11).
bool IsControlOpcode(uint8_t op);
// Control opcodes other than P_ACK_V1.
bool CarriesMessage(uint8_t op);
// Whether the first byte of a packet is a control packet's.
inline bool IsControlByte(uint8_t b) { return IsControlOpcode(b >> 3); }

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) {
  for (uint8_t b : s)
    if (b) return false;
  return true;
}

// OpenVPN accepts at most this many acknowledgements in one packet.
inline constexpr size_t kMaxAcksPerPacket = 8;
// The largest TLS piece one control message carries.
inline constexpr size_t kMaxControlPayload = 1250;

class TLSCrypt;

struct ControlPacket {
  Opcode Op = Opcode::ControlV1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;

  Result<std::vector<uint8_t>> EncodePlain() const;
  Result<std::vector<uint8_t>> Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const;
};

struct PlainBody {
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;
};
Result<PlainBody> DecodeControlPlain(uint8_t opcode, std::span<const uint8_t> body);

struct DecodedControl {
  ControlPacket Packet;
  uint32_t PacketID = 0;
  uint32_t Time = 0;
};
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet);

struct Unwrapped {
  std::array<uint8_t, 9> Header{};
  uint32_t PacketID = 0;
  uint32_t Time = 0;
  std::vector<uint8_t> Plaintext;
};

// tls-crypt (version 1): HMAC-SHA256 over header, packet id, time and body,
// then AES-256-CTR keyed by the other half, the tag's first 16 bytes as IV.
class TLSCrypt {
 public:
  static Result<std::shared_ptr<TLSCrypt>> New(std::span<const uint8_t> key, bool client);
  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> plaintext) const;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const;

  std::array<uint8_t, 32> encryptCipherKey{}, encryptHMACKey{}, decryptCipherKey{}, decryptHMACKey{};
};

std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
std::vector<uint8_t> aes256ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> data);

// Received tls-crypt packets by (time, packet id): an id seen before under
// the same time, one too far behind the newest, or a time older than the
// newest seen is refused.
class ReplayFilter {
 public:
  bool Accept(uint32_t time, uint32_t id);

 private:
  std::mutex mu_;
  bool seen_ = false;
  uint32_t time_ = 0;
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
};

// The packet transport under the control and data channels.
class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) = 0;
  virtual AddrPtr RemoteAddr() const = 0;
  virtual awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) = 0;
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

 private:
  DatagramConnPtr conn_;
  AddrPtr remote_;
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
