// The Sudoku hint codec: every byte written leaves as the four hint bytes of
// a randomly chosen encoding, in random order, with random padding between
// them; reads rebuild each byte from four hints in any order and skip the
// padding. It can also keep the raw bytes it read, for a server that hands a
// refused connection on to a fallback.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/sudoku/table.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace krav::transport::sudoku {

// "INVALID_SUDOKU_MAP_MISS": four hints that are no entry of the table.
const Error& ErrMapMiss();
// "short write": a write that made no progress.
const Error& ErrShortWrite();

// The per-connection random source (xorshift64*; not cryptographic), used
// only under its owner's write lock.
class sudokuRand {
 public:
  explicit sudokuRand(uint64_t seed);
  uint64_t Uint64() {
    haveCached_ = false;
    return step();
  }
  uint32_t Uint32() {
    if (haveCached_) {
      haveCached_ = false;
      return cached_;
    }
    uint64_t v = step();
    cached_ = uint32_t(v);
    haveCached_ = true;
    return uint32_t(v >> 32);
  }
  // [0, n); 0 without a draw when n < 2.
  uint32_t Intn(uint32_t n) { return n < 2 ? 0 : uint32_t((uint64_t(n) * Uint32()) >> 32); }

 private:
  uint64_t step() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool haveCached_ = false;
};

// Seeded from the system's random source (the clock if that fails).
sudokuRand newSeededRand();

// The chance of each padding opportunity in units of 2^-32 (2^32: always).
uint64_t pickPaddingThreshold(sudokuRand& rng, int minPercent, int maxPercent);
inline constexpr uint64_t kAlwaysPad = uint64_t(1) << 32;

// Padding opportunities decided 8 random bits at a time (the threshold in
// units of 1/256), without a branch: the byte that a taken opportunity adds
// is looked up from the same 8 bits, so each opportunity costs one byte of
// a 64-bit draw. Writing code stores padFor[lane] and advances by take(lane).
class padDecider {
 public:
  padDecider() = default;
  padDecider(uint64_t threshold, std::span<const uint8_t> pool);
  bool enabled() const { return t8_ > 0; }
  bool always() const { return t8_ >= 256; }
  uint8_t padFor(unsigned lane) const { return padFor_[lane & 255]; }
  unsigned take(unsigned lane) const { return (lane & 255) < t8_ ? 1 : 0; }
  // For hot loops that keep them in registers.
  unsigned threshold8() const { return t8_; }
  const uint8_t* table() const { return padFor_.data(); }

 private:
  unsigned t8_ = 0;
  std::array<uint8_t, 256> padFor_{};
};

// Decoded bytes that did not fit the caller's buffer.
class pendingBuffer {
 public:
  explicit pendingBuffer(size_t capacity) { data_.reserve(capacity); }
  bool empty() const { return off_ == data_.size(); }
  void push(uint8_t b) { data_.push_back(b); }
  size_t take(std::span<uint8_t> out);

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// The hints of input, written into out from its start: the result views
// the encoded bytes. out keeps its size between calls (grown when too small
// for the worst case, 9 bytes per byte plus 1), so a reused buffer is never
// cleared again.
std::span<const uint8_t> encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                                             const padDecider& pad, std::span<const uint8_t> input);
inline std::span<const uint8_t> encodeSudokuPayloadNoPadding(std::vector<uint8_t>& out, const Table& table,
                                                             sudokuRand& rng, std::span<const uint8_t> input) {
  return encodeSudokuPayload(out, table, rng, padDecider(), input);
}

// Writes until every byte is out; a write that takes nothing without an
// error fails with ErrShortWrite().
awaitable<Status> writeFull(StreamConn& w, std::span<const uint8_t> b);

// The codec over one connection, with the table of the direction it reads
// and writes. One reader at a time; writers are serialised.
class Conn final : public StreamConn {
 public:
  Conn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  StreamConnPtr Upstream() const override { return conn_; }

  // Ends the recording for good and drops what it held.
  void StopRecording();
  // The raw bytes read while recording; empty once it stopped.
  std::vector<uint8_t> GetBufferedAndRecorded() const;

 private:
  // The bytes of len raw bytes: into b from n on, the rest pending. False
  // on four hints that are no entry. Plain code (not a coroutine), so the
  // loop's state stays in registers.
  bool decodeRaw(size_t len, std::span<uint8_t> b, size_t& n);

  StreamConnPtr conn_;
  TablePtr table_;
  mutable std::mutex recordLock_;
  std::vector<uint8_t> recorder_;
  std::atomic<bool> recording_{false};
  static constexpr size_t kRawSize = 32768, kRawHead = 4, kKeyBlock = 256;
  std::vector<uint8_t> rawBuf_;  // kRawHead bytes of room, then the raw read
  std::array<uint64_t, kKeyBlock> keyBlock_{};
  pendingBuffer pending_{4096};
  std::array<uint8_t, 4> hintBuf_{};
  int hintCount_ = 0;
  AsyncMutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
  padDecider pad_;
};

inline std::shared_ptr<Conn> NewConn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax,
                                     bool record) {
  return std::make_shared<Conn>(std::move(conn), std::move(table), paddingMin, paddingMax, record);
}

}  // namespace krav::transport::sudoku
