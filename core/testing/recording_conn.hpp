// Test support: a stream that keeps every write as it was made and reads
// back from a given script, for byte-exact checks of protocol layers.
#pragma once

#include "common/conn.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace krav::testsupport {

class RecordingConn final : public StreamConn {
 public:
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> input;
  size_t pos = 0;
  size_t reads = 0;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    if (pos == input.size()) co_return ErrEof();
    size_t n = std::min(b.size(), input.size() - pos);
    std::memcpy(b.data(), input.data() + pos, n);
    pos += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

}  // namespace krav::testsupport
