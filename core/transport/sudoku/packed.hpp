// The packed downlink: the byte stream cut into 6-bit groups, each written
// as one symbol byte of the downlink layout (three bytes as four symbols),
// with random padding and a marker byte that closes a partial group. The
// server's downlink writer picks this form or the hint form; both ends must
// agree, since a symbol cannot be told from a hint.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/table.hpp"

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace krav::transport::sudoku {

class PackedConn final : public StreamConn {
 public:
  PackedConn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Closes a partial group (never held after a whole write) and takes one
  // padding opportunity.
  awaitable<Status> Flush();
  Error Close() override;
  StreamConnPtr Upstream() const override { return conn_; }

 private:
  // The write side works on o_, a cursor into writeBuf_ (sized for the
  // worst case before a write starts).
  void pad() {
    unsigned lane = nextLane();
    *o_ = pad_.padFor(lane), o_ += pad_.take(lane);
  }
  unsigned nextLane() {
    if (lanesLeft_ == 0) lanes_ = rng_.Uint64(), lanesLeft_ = 8;
    --lanesLeft_;
    unsigned l = unsigned(lanes_ & 255);
    lanes_ >>= 8;
    return l;
  }
  void forcedPad() { *o_++ = padPool_[rng_.Intn(uint32_t(padPool_.size()))]; }
  void group(unsigned g) {
    pad();
    *o_++ = encodeGroup_[g & 63];
  }
  void feed(uint8_t b);
  void closeGroup();
  void reserve(size_t n);
  // Plain code (not coroutines), so the loops' state stays in registers:
  // a write's bytes into writeBuf_ (their count), and the bytes of len raw
  // bytes into b from n on (false on an invalid symbol).
  size_t encode(std::span<const uint8_t> p);
  bool decodeRaw(size_t len, std::span<uint8_t> b, size_t& n);

  StreamConnPtr conn_;
  TablePtr table_;
  std::vector<uint8_t> rawBuf_;
  pendingBuffer pending_{4096};
  AsyncMutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  uint8_t* o_ = nullptr;
  uint64_t lanes_ = 0;
  int lanesLeft_ = 0;
  padDecider pad_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
  uint8_t padMarker_ = 0;
  std::vector<uint8_t> padPool_;
  std::array<uint8_t, 64> encodeGroup_{};
  std::array<uint8_t, 256> kind_{};  // a symbol's group, or padding, marker, invalid
};

inline std::shared_ptr<PackedConn> NewPackedConn(StreamConnPtr conn, TablePtr table, int paddingMin,
                                                 int paddingMax) {
  return std::make_shared<PackedConn>(std::move(conn), std::move(table), paddingMin, paddingMax);
}

// Hint-form writing without a connection of its own; its DownlinkWriter
// serialises it.
class sudokuDataWriter {
 public:
  sudokuDataWriter(StreamConnPtr writer, TablePtr table, int paddingMin, int paddingMax);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b);

 private:
  StreamConnPtr writer_;
  TablePtr table_;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
  padDecider pad_;
  std::vector<uint8_t> writeBuf_;
};

// The server's writer of the downlink: hint form or packed form, every
// write under its own lock.
class DownlinkWriter {
 public:
  explicit DownlinkWriter(std::unique_ptr<sudokuDataWriter> hints) : hints_(std::move(hints)) {}
  explicit DownlinkWriter(std::shared_ptr<PackedConn> packed) : packed_(std::move(packed)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b);

 private:
  AsyncMutex writeMu_;
  std::unique_ptr<sudokuDataWriter> hints_;
  std::shared_ptr<PackedConn> packed_;
};

using FlushFunc = std::function<awaitable<Status>()>;

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(StreamConnPtr writer, TablePtr table, int paddingMin,
                                                  int paddingMax);
// pure: the hint form and no flush; otherwise the packed form and its Flush,
// run when the connection closes.
std::pair<std::shared_ptr<DownlinkWriter>, std::vector<FlushFunc>> NewServerDownlinkWriter(
    StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool pure);

}  // namespace krav::transport::sudoku
