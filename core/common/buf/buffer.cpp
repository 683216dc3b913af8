/*
 * Gives a block of bytes its life cycle: the factories set the block and its owner_ kind, the
 * position methods slide start_ and end_ inside it, and Drop or Release ends it by that kind.
 * Throughout, start_ <= end_ <= cap_ holds, so the bounds checks subtract from the larger value
 * and a huge n cannot wrap past them.
 */
#include "common/buf/buffer.hpp"

#include "common/buf/allocator.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace krav::buf {

namespace {
[[noreturn]] void OutOfRange(const char* what) { throw std::out_of_range(what); }
}  // namespace

// The source is left with Owner::None and no block, so its destructor has nothing to free. Extra
// references travel with the block.
Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      block_cap_(std::exchange(o.block_cap_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      refs_(o.refs_.exchange(0, std::memory_order_relaxed)),
      owner_(std::exchange(o.owner_, Owner::None)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old block must go before its fields are overwritten, or nothing would free it. Extra
    // references do not hold it back here.
    Drop();
    data_ = std::exchange(o.data_, nullptr);
    block_cap_ = std::exchange(o.block_cap_, 0);
    cap_ = std::exchange(o.cap_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    refs_.store(o.refs_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    owner_ = std::exchange(o.owner_, Owner::None);
  }
  return *this;
}

Buffer::~Buffer() { Drop(); }

// Forgets the block without freeing it, so callers dispose of it or copy it out first.
void Buffer::Clear() noexcept {
  data_ = nullptr;
  block_cap_ = cap_ = start_ = end_ = 0;
  refs_.store(0, std::memory_order_relaxed);
  owner_ = Owner::None;
}

void Buffer::Drop() noexcept {
  switch (owner_) {
    case Owner::Pool:
      // block_cap_ picks the class, not cap_: NewSize(1000) has cap_ 1000 but block_cap_ 1024. An
      // Error that tests true means refusal.
      if (Error err = Put(Block{data_, cap_, block_cap_})) {
        // Managed blocks always have a class capacity; a refusal means the
        // buffer was corrupted, and a destructor cannot unwind.
        std::fprintf(stderr, "fatal: %s\n", err.Message().c_str());
        std::abort();
      }
      break;
    case Owner::Heap:
      std::free(data_);
      break;
    case Owner::None:
    case Owner::Borrowed:
      break;
  }
  Clear();
}

Buffer Buffer::NewPacket() { return NewSize(kPacketSize); }

Buffer Buffer::NewSize(std::size_t n) {
  Buffer b;
  if (n == 0) return b;
  // Strictly less, so exactly 65,536 bytes takes the heap branch. Pooled blocks are reused without
  // clearing, so only the calloc branch promises zeros.
  if (n < kMaxClassSize) {
    Block blk = Get(static_cast<std::ptrdiff_t>(n));
    b.data_ = blk.data;
    b.block_cap_ = blk.cap;
    b.owner_ = Owner::Pool;
  } else {
    void* p = std::calloc(n, 1);
    if (!p) throw std::bad_alloc();
    b.data_ = static_cast<std::uint8_t*>(p);
    b.block_cap_ = n;
    b.owner_ = Owner::Heap;
  }
  b.cap_ = n;
  return b;
}

Buffer Buffer::With(std::span<std::uint8_t> bytes) noexcept {
  Buffer b;
  b.data_ = bytes.data();
  b.cap_ = b.block_cap_ = bytes.size();
  b.owner_ = Owner::Borrowed;
  return b;
}

Buffer Buffer::As(std::span<std::uint8_t> bytes) noexcept {
  Buffer b = With(bytes);
  b.end_ = b.cap_;
  return b;
}

std::span<std::uint8_t> Buffer::Extend(std::size_t n) {
  if (n > cap_ - end_) OutOfRange("buffer: extend beyond capacity");
  std::size_t at = end_;
  end_ += n;
  return {data_ + at, n};
}

void Buffer::Truncate(std::size_t n) {
  // Measured from start_, so this can also grow the data: with cap_ 100 and both positions at 10,
  // Truncate(90) sets end_ to 100.
  if (n > cap_ - start_) OutOfRange("buffer: truncate beyond capacity");
  end_ = start_ + n;
}

void Buffer::Advance(std::size_t n) {
  if (n > end_ - start_) OutOfRange("buffer: advance beyond data");
  start_ += n;
}

void Buffer::Reserve(std::size_t n) {
  if (start_ >= n) return;
  std::size_t len = end_ - start_;
  // Testing n > cap_ first keeps cap_ - n from wrapping.
  if (n > cap_ || len > cap_ - n) OutOfRange("buffer: reserve beyond capacity");
  // The ranges may overlap, hence memmove: Reserve(16) on data at [5, 25) moves 20 bytes to [16,
  // 36).
  if (len) std::memmove(data_ + n, data_ + start_, len);
  start_ = n;
  end_ = n + len;
}

std::span<std::uint8_t> Buffer::ExtendHeader(std::size_t n) {
  if (n > start_) OutOfRange("buffer: header beyond headroom");
  start_ -= n;
  return {data_ + start_, n};
}

void Buffer::DecRef() noexcept {
  // Never below zero: an unbalanced DecRef must not pin the block forever.
  auto v = refs_.load(std::memory_order_relaxed);
  // A failed exchange reloads v, so the zero test is repeated on the current count.
  while (v > 0 && !refs_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

void Buffer::Release() {
  if (owner_ != Owner::Pool || refs_.load(std::memory_order_relaxed) != 0) return;
  Block blk{data_, cap_, block_cap_};
  // Cleared before Put, so that when a refusal throws, the destructor does not put the same block
  // a second time and abort.
  Clear();
  if (Error err = Put(blk)) throw FatalError(err.Message());
}

void ReleaseMulti(std::vector<Buffer>& buffers) {
  for (auto& b : buffers) b.Release();
}

}  // namespace krav::buf
