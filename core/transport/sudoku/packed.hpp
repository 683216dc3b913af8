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
  void pad();
  void forcedPad() { writeBuf_.push_back(padPool_[rng_.Intn(uint32_t(padPool_.size()))]); }
  void group(unsigned g) {
    pad();
    writeBuf_.push_back(encodeGroup_[g & 63]);
  }
  void feed(uint8_t b);
  void closeGroup();

  StreamConnPtr conn_;
  TablePtr table_;
  std::vector<uint8_t> rawBuf_;
  pendingBuffer pending_{4096};
  AsyncMutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;
  sudokuRand rng_;
  uint64_t paddingThreshold_;
  uint8_t padMarker_ = 0;
  std::vector<uint8_t> padPool_;
  std::array<uint8_t, 64> encodeGroup_{};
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
