// The Sudoku record layer: length-prefixed AEAD records (2-byte length,
// 4-byte epoch, 8-byte sequence number, ciphertext), the header being both
// nonce and additional data. Each direction keys its records from its own
// base key and the record's epoch; the epoch moves on every 32 MiB sent.
// Also the two Ed25519 group operations that turn a private key into its
// public form.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::sudoku {

inline constexpr size_t kRecordHeader = 12;  // epoch and sequence number
inline constexpr size_t kRecordTag = 16;
inline constexpr size_t kMaxRecordPlain = 65535 - kRecordHeader - kRecordTag;  // 65,507
inline constexpr int64_t kEpochBytes = int64_t(32) << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

// One AEAD key for one epoch and direction.
class recordAEAD;

class RecordConn final : public StreamConn {
 public:
  RecordConn(StreamConnPtr conn, std::string method);
  ~RecordConn() override;

  // At most one record's plaintext per read; a record larger than b is
  // handed out over several reads. Records with empty plaintext are skipped.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // New base keys; both sides start over (fresh random counters, the
  // receive side uninitialised, unread plaintext of the old keys dropped).
  awaitable<Status> Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);
  Error Close() override;
  StreamConnPtr Upstream() const override { return conn_; }

  const std::string& Method() const { return method_; }

 private:
  friend Result<std::shared_ptr<RecordConn>> NewRecordConn(StreamConnPtr, std::string_view,
                                                           std::span<const uint8_t>, std::span<const uint8_t>);
  Status resetTraffic();
  Result<recordAEAD*> cipherFor(std::unique_ptr<recordAEAD>& slot, uint32_t& slotEpoch,
                                const std::vector<uint8_t>& base, uint32_t epoch);

  StreamConnPtr conn_;
  std::string method_;
  AsyncMutex writeMu_, readMu_;
  std::vector<uint8_t> baseSend_, baseRecv_;
  std::unique_ptr<recordAEAD> sendAEAD_, recvAEAD_;
  uint32_t sendAEADEpoch_ = 0, recvAEADEpoch_ = 0;
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::vector<uint8_t> readBuf_;  // plaintext not handed out yet: [readOff_, end)
  size_t readOff_ = 0;
  // The record being read: a read that fails part way (a passed deadline)
  // keeps what it took, and the next read goes on from there.
  uint8_t readHead_[2] = {};
  size_t headHave_ = 0, frameHave_ = 0;
  bool frameKnown_ = false;
  std::vector<uint8_t> readFrame_;
  std::vector<uint8_t> writeFrame_;
};

using RecordConnPtr = std::shared_ptr<RecordConn>;

// method "" means "chacha20-poly1305"; an unknown name fails at the first
// read or write. Unless the method is "none" both keys need 32 bytes.
Result<RecordConnPtr> NewRecordConn(StreamConnPtr conn, std::string_view method, std::span<const uint8_t> sendKey,
                                    std::span<const uint8_t> recvKey);

// An Ed25519 point in its 32-byte compressed encoding.
using Point = std::array<uint8_t, 32>;

// The public point of a private key in hex: 32 bytes, a canonical scalar
// k, give k*B; 64 bytes, canonical scalars r and k, give ((r + k) mod l)*B.
Result<Point> RecoverPublicKey(std::string_view hexKey);
// 64 lower-case hex digits.
std::string EncodePoint(const Point& p);

// The canonical encoding of a 32-byte point encoding when it decodes to a
// point of the curve: non-canonical y (y >= p), small-order and torsion
// points included.
std::optional<Point> canonicalPoint(std::span<const uint8_t, 32> encoded);

// Hex of either case and even length, else nullopt.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view s);

}  // namespace krav::transport::sudoku
