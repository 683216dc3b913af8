// Snell's version 4 record layer. Each direction starts with a 16-byte salt
// (key: AES-128-GCM under the first 16 bytes of the Argon2id subkey); every
// frame is a sealed 7-byte header (04 00 00, padding P, length L) and the
// sealed payload, on little-endian counter nonces. Only a direction's first
// frame is padded (256 to 511 bytes, its bits shaped against the payload's
// and interleaved with it at even offsets); frame sizes start near one
// segment and grow by 1421 bytes a frame up to 16383, falling back after 30
// idle seconds. An empty frame (L = 0, P = 0) is the end mark: its reader
// reports the chunk stream's "zero chunk".
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::snell {

inline constexpr size_t kV4MaxPayload = 0x3FFF;
inline constexpr size_t kV4HeaderSize = 7;
inline constexpr size_t kV4SealedHeader = kV4HeaderSize + 16;
inline constexpr size_t kV4FirstFrameBudget = 1405;  // payload + padding of a first frame
inline constexpr size_t kV4LimitStep = 1421;
inline constexpr auto kV4IdleReset = std::chrono::seconds(30);

// The random source and clock of the padding and the size schedule, for
// tests; empty members take the system's.
struct V4Options {
  std::function<bool(std::span<uint8_t>)> random;
  std::function<TimePoint()> now;
  uint16_t initialPadding = 0;  // 256 to 511 fixes it; 0 draws it
};

// Draws from a random source (the system's when empty).
bool V4Random(const V4Options& o, std::span<uint8_t> out);
// Uniform in [0, m); nullopt when the source failed.
std::optional<uint64_t> CryptoRandomInt(const V4Options& o, uint64_t m);
std::optional<double> RandomUnitFloat64(const V4Options& o);
// P bytes with exactly want one-bits at uniformly random places; want
// outside [0, 8P] fails with "snell v4 invalid padding bit count".
Result<std::vector<uint8_t>> MakeV4BitCountPadding(const V4Options& o, size_t p, int64_t want);
// The first frame's padding for a sealed payload: bit-count shaped when
// the payload's ratio of ones to zeros lies in (0.5, 1.6), else random.
Result<std::vector<uint8_t>> MakeV4Padding(const V4Options& o, std::span<const uint8_t> sealed, size_t p);
// Exchanges the bytes at every even index below min(P, sealed length).
void SwapV4Padding(std::span<uint8_t> padding, std::span<uint8_t> sealed);

const Error& ErrV4FrameTooLarge();       // "snell v4 frame too large"
const Error& ErrV4ZeroChunkPadding();    // "snell v4 zero chunk with padding"
const Error& ErrV4InvalidHeader();       // "snell v4 invalid frame header"

class V4Conn final : public ::krav::StreamConn {
 public:
  V4Conn(StreamConnPtr c, std::vector<uint8_t> psk, V4Options o = {});

  // The payload of one frame at most, unless b has room for more than a
  // frame: then the frames already read whole follow in the same call.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Every read hands out one frame at most (the UDP frames).
  void SetOneFramePerRead() { oneFrame_ = true; }
  // Empty b writes the end mark.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // b as exactly one frame, outside the size schedule.
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b);
  awaitable<Result<size_t>> WriteTo(::krav::StreamConn& sink);
  awaitable<Result<size_t>> ReadFrom(::krav::StreamConn& src);

  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }

  // For tests: the writer's drawn padding (0 before the first write).
  uint16_t InitialPadding() const { return w_ ? w_->initialPadding : 0; }

 private:
  struct Writer {
    std::unique_ptr<shadowsocks::AEAD> aead;
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 16> salt{};
    bool saltSent = false;
    uint16_t initialPadding = 0;
    uint16_t payloadLimit = 0;
    std::optional<TimePoint> lastWrite;
    std::vector<uint8_t> buf;
  };
  struct Reader {
    std::unique_ptr<shadowsocks::AEAD> aead;
    std::array<uint8_t, 12> nonce{};
  };

  Status initWriter();
  awaitable<Status> initReader();
  size_t nextPayloadLimit();
  awaitable<Status> writeFrame(std::span<const uint8_t> payload, size_t padding);
  // Opens the next frame if it is all buffered (else false): into dst when
  // it fits (placed = its length), else in place as the pending part.
  Result<bool> bufferedFrame(std::span<uint8_t> dst, size_t& placed);
  size_t takePending(std::span<uint8_t> dst);
  // At least n unparsed bytes in rbuf_; inFrame makes an end there unexpected.
  awaitable<Status> fill(size_t n, bool inFrame);

  StreamConnPtr conn_;
  std::vector<uint8_t> psk_;
  V4Options o_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
  AsyncMutex rmu_, wmu_;
  // Read ahead: unparsed bytes rbuf_[rawOff_, rawEnd_); the current frame's
  // undelivered plaintext rbuf_[pOff_, pEnd_).
  std::vector<uint8_t> rbuf_;
  size_t rawOff_ = 0, rawEnd_ = 0, pOff_ = 0, pEnd_ = 0;
  bool headOpen_ = false;  // the next frame's header is open, its body not yet buffered
  size_t p_ = 0, l_ = 0;   // that header's padding and length
  Error rErr_;             // met after bytes that the last read handed out
  bool oneFrame_ = false;
};

std::shared_ptr<V4Conn> NewV4Conn(StreamConnPtr c, std::span<const uint8_t> psk, V4Options o = {});

}  // namespace krav::transport::snell
