#include "common/buf/bytes_pool.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace krav::buf {

namespace {

// Bounds on what idle buffers may hold: a frame that grew a buffer past
// 64 KiB does not pin that memory in the pool.
constexpr std::size_t kMaxIdle = 256;
constexpr std::size_t kMaxKeptCapacity = 64 << 10;

struct BytesPool {
  BytesPool() { idle.reserve(kMaxIdle); }  // no allocation under the lock
  std::mutex mu;
  std::vector<GrowBuffer*> idle;
};

BytesPool& Pool() {
  static BytesPool* const p = new BytesPool;  // kept for the life of the process
  return *p;
}

}  // namespace

std::span<std::uint8_t> GrowBuffer::Extend(std::size_t n) {
  std::size_t at = data_.size();
  data_.resize(at + n);
  return {data_.data() + at, n};
}

std::size_t GrowBuffer::Read(std::span<std::uint8_t> out) noexcept {
  std::size_t n = std::min(out.size(), Len());
  if (n) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

std::span<const std::uint8_t> GrowBuffer::Next(std::size_t n) noexcept {
  n = std::min(n, Len());
  std::span<const std::uint8_t> s{data_.data() + off_, n};
  off_ += n;
  return s;
}

void GrowBuffer::Truncate(std::size_t n) {
  if (n > Len()) throw std::out_of_range("buffer: truncate beyond length");
  data_.resize(off_ + n);
}

void PutBack::operator()(GrowBuffer* b) const noexcept {
  if (!b) return;
  if (b->Cap() <= kMaxKeptCapacity) {
    b->Reset();
    auto& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < kMaxIdle) {
      pool.idle.push_back(b);
      return;
    }
  }
  delete b;
}

GrowBufferPtr GetBuffer() {
  auto& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      GrowBuffer* b = pool.idle.back();
      pool.idle.pop_back();
      return GrowBufferPtr(b);
    }
  }
  return GrowBufferPtr(new GrowBuffer);
}

void PutBuffer(GrowBufferPtr buffer) noexcept { buffer.reset(); }

}  // namespace krav::buf
