// Test streams of the Sudoku layer tests: reads served from a script of
// chunks (one chunk at most per read, the end after the last), writes kept.
#pragma once

#include "common/conn.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace krav::transport::sudoku::testing {

class ChunkConn final : public StreamConn {
 public:
  ChunkConn() = default;
  explicit ChunkConn(std::vector<std::vector<uint8_t>> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  // One chunk.
  explicit ChunkConn(std::vector<uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  void Add(std::vector<uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    while (!chunks_.empty() && off_ == chunks_.front().size()) {
      chunks_.pop_front();
      off_ = 0;
    }
    if (chunks_.empty()) co_return ErrEof();
    const auto& c = chunks_.front();
    size_t n = std::min(b.size(), c.size() - off_);
    std::memcpy(b.data(), c.data() + off_, n);
    off_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }

  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<std::vector<uint8_t>> writes;
  size_t reads = 0;

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t off_ = 0;  // into the first chunk
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t mul = 7) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * mul + i / 251);
  return v;
}

}  // namespace krav::transport::sudoku::testing
