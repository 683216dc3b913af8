// The byte-block allocator: eleven classes of power-of-two blocks, 64 to
// 65,536 bytes, each a reuse pool, so that traffic buffers are recycled
// instead of allocated per read.
//
// Blocks are plain values; ownership follows them by convention:
//  - a block from Get is the caller's until it goes back with Put;
//  - class pools own the idle blocks they keep;
//  - Put of a block above 65,536 bytes (a plain block made by Get) frees it;
//  - a refused block (capacity not a power of two) stays the caller's, as do
//    power-of-two blocks below 64 bytes, which Get never makes.
// Every block the allocator makes comes from malloc, so only blocks made by
// Get may be put back.
//
// The fast path touches only a per-thread cache; a mutex-guarded stock per
// class takes and hands out batches when a cache runs over or dry.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace krav::buf {

inline constexpr std::size_t kMinClassSize = 64;
inline constexpr std::size_t kMaxClassSize = 65536;
inline constexpr unsigned kClassCount = 11;

// A programming error of the caller (a negative size, a refused managed
// block). It unwinds the task up to its handler; Spawn reports it.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct Block {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;  // what the caller asked for
  std::size_t cap = 0;  // the class size: identifies the class on Put

  explicit operator bool() const noexcept { return data != nullptr; }
  std::span<std::uint8_t> Bytes() const noexcept { return {data, len}; }
};

// "allocator Put() incorrect buffer size"
const Error& ErrIncorrectBufferSize();

// The class that holds size bytes (1 <= size <= 65,536).
unsigned ClassOf(std::size_t size) noexcept;

class Allocator {
 public:
  virtual ~Allocator() = default;
  // size < 0 throws FatalError("alloc.Get: len out of range"); 0 gives an
  // empty block; above 65,536 a plain block of exactly size bytes.
  virtual Block Get(std::ptrdiff_t size) = 0;
  virtual Error Put(Block block) = 0;
};

namespace detail {
struct AllocShared;
}

class defaultAllocator final : public Allocator {
 public:
  defaultAllocator();
  ~defaultAllocator() override;
  defaultAllocator(const defaultAllocator&) = delete;
  defaultAllocator& operator=(const defaultAllocator&) = delete;

  Block Get(std::ptrdiff_t size) override;
  Error Put(Block block) override;

  // Frees the idle blocks of the shared stock and of the calling thread's
  // cache (other threads keep their small caches).
  void FreeIdle();
  // Idle blocks of a class in the shared stock (not in thread caches).
  std::size_t StockCount(unsigned cls) const;

 private:
  std::uint8_t* Take(unsigned cls);
  void Give(unsigned cls, std::uint8_t* p);

  std::uint64_t id_;
  std::shared_ptr<detail::AllocShared> shared_;
};

std::unique_ptr<defaultAllocator> NewAllocator();

// The process-wide allocator, made on first use and kept for the life of the
// process (threads may still give blocks back while it exits).
defaultAllocator& Global();
inline Block Get(std::ptrdiff_t size) { return Global().Get(size); }
inline Error Put(Block block) { return Global().Put(block); }

}  // namespace krav::buf
