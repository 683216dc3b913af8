// Snell: one TCP connection or one UDP flow over an encrypted stream keyed
// by a pre-shared key. Versions 1 to 3 run the Shadowsocks AEAD chunk
// stream with a cipher of their own (Argon2id subkeys); version 4 and above
// run their own record layer (v4.hpp). The client writes a request header,
// the server answers with one reply byte, then payload flows both ways; UDP
// goes as one frame per datagram. Client and server pieces of both.
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/snell/v4.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::snell {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kHeaderVersion = 0x01;
inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // the server serves further requests on the stream
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kCommandUDPForward = 1;  // first byte of a client's UDP frame

inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyPong = 1;
inline constexpr uint8_t kReplyError = 2;

inline constexpr size_t kMaxFrame = 0x3FFF;  // a UDP frame, header and payload
inline constexpr size_t kMaxHost = 255;
inline constexpr size_t kSaltSize = 16;

// Argon2id (time 3, 8 KiB, one lane) of the PSK over the salt: 32 bytes.
Result<std::array<uint8_t, 32>> KDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// The cipher of versions 1 to 3 for the AEAD chunk stream: each direction's
// key is the first KeySize() bytes of KDF(psk, salt).
class Cipher final : public shadowsocks::shadowaead::Cipher {
 public:
  Cipher(Bytes psk, shadowsocks::AeadKind kind, size_t keySize);
  Result<std::unique_ptr<shadowsocks::AEAD>> Encrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Bytes psk_;
  shadowsocks::AeadKind kind_;
  size_t keySize_;
};

std::shared_ptr<const Cipher> NewChacha20Poly1305(Bytes psk);  // version 1
std::shared_ptr<const Cipher> NewAES128GCM(Bytes psk);         // versions 2, 3

// Streams that can send bytes as exactly one frame of their layer.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) = 0;
};

// The protocol stream over the chunk stream or the v4 record layer. One
// reader and one writer may run at once; the reader owns the reply flag.
class Snell final : public ::krav::StreamConn, public PacketFrameWriter {
 public:
  Snell(StreamConnPtr inner, bool server) : inner_(std::move(inner)), reply_(server) {}

  // The reply byte first (client side, once), then one read of the layer.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  // Reads the server's reply byte unless it has been read: 0 is success,
  // 2 the server's error, anything else "command not support".
  awaitable<Status> ReadReply();
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;

  // The next request on a reused stream reads a fresh reply.
  void ClearReply() { reply_ = false; }
  bool ReplyRead() const { return reply_; }
  // Each read returns one chunk or frame at most (the UDP frames).
  void SetOneFramePerRead();

  const StreamConnPtr& Inner() const { return inner_; }
  Error Close() override { return inner_->Close(); }
  StreamConnPtr Upstream() const override { return inner_; }

 private:
  StreamConnPtr inner_;
  uint8_t scratch_[1]{};
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The client stream of a version over c: version 4 or more the v4 record
// layer, 1 the chunk stream with ChaCha20-Poly1305, others AES-128-GCM.
SnellPtr StreamConn(StreamConnPtr c, std::span<const uint8_t> psk, int version, V4Options v4 = {});
// The server's: the same layer, the reply flag set (the server writes its
// own reply bytes).
SnellPtr ServerStreamConn(StreamConnPtr c, std::span<const uint8_t> psk, int version, V4Options v4 = {});

// The TCP request header in one write. A host over 255 bytes fails with
// "snell host too long" and writes nothing.
Result<Bytes> EncodeHeader(std::string_view host, uint16_t port, int version, bool reuse);
awaitable<Status> WriteHeaderWithReuse(::krav::StreamConn& s, std::string_view host, uint16_t port, int version,
                                       bool reuse);
// 01 06 00; below version 3 "unsupport UDP version", nothing written.
awaitable<Status> WriteUDPHeader(::krav::StreamConn& s, int version);

// The client's UDP frame for a SOCKS address (type, address, port) and a
// payload, into out (cleared first).
Status EncodePacket(std::span<const uint8_t> socksAddr, std::span<const uint8_t> payload, Bytes& out);
// Sends it as one frame; the payload length.
awaitable<Result<size_t>> WritePacket(::krav::StreamConn& w, std::span<const uint8_t> socksAddr,
                                      std::span<const uint8_t> payload);

struct PacketRead {
  AddrPtr from;  // a UDP address
  size_t n = 0;  // payload bytes placed (a longer payload is cut)
};
// A server's response frame (IP version, address, port, payload) as read
// in one read; decoded into buf.
Result<PacketRead> DecodeResponse(std::span<const uint8_t> frame, std::span<uint8_t> buf);
awaitable<Result<PacketRead>> ReadPacket(::krav::StreamConn& r, std::span<uint8_t> buf);

// Client UDP over one stream; one reader and one writer at once.
class PacketConn final : public DatagramConn, public PacketFrameWriter {
 public:
  explicit PacketConn(SnellPtr s);

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;

  Error Close() override { return s_->Close(); }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

  const SnellPtr& Stream() const { return s_; }

 private:
  SnellPtr s_;
  AsyncMutex readMu_, writeMu_;
  Bytes wbuf_;  // under writeMu_
};
std::shared_ptr<PacketConn> NewPacketConn(SnellPtr s);

// ---- server pieces

// A request header as the server reads it: version 1, the command, the
// client id, and for a connect the target host and port.
struct Request {
  uint8_t command = 0;
  std::string clientID;
  std::string host;
  uint16_t port = 0;
};
// Errors: "snell invalid request version", and the stream's own; the end of
// the stream before the first byte is ErrEof() (no further request).
awaitable<Result<Request>> ReadRequest(::krav::StreamConn& s);

struct UDPRequest {
  std::string host;  // a domain target; empty for an IP one
  IpAddr ip;         // an IP target (IPv4-mapped addresses unmapped)
  uint16_t port = 0;
  std::span<const uint8_t> payload;  // a view into the frame
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> frame);
// One response frame from an IP source; a domain or empty address fails
// with "snell UDP response address invalid".
Status EncodeResponse(const AddrPtr& from, std::span<const uint8_t> payload, Bytes& out);
awaitable<Result<size_t>> WritePacketResponse(::krav::StreamConn& w, const AddrPtr& from,
                                              std::span<const uint8_t> payload);

// The server's reply frames: 00, 01, or 02 code length message.
Bytes ErrorReply(uint8_t code, std::string_view message);

}  // namespace krav::transport::snell
