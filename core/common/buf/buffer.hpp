// Buffer: the pooled byte buffer that connections pass to each other.
//
// A block with a capacity and two positions: the data is [start, end), free
// room follows end, and headroom before start lets codecs prepend headers
// without copying. A managed buffer's block comes from the process allocator
// and goes back on Release (unless it holds extra references) or on
// destruction. Buffers are move-only; handing one to a writer moves it.
//
// Positions are checked: Extend, Truncate, Advance, Reserve and ExtendHeader
// beyond the block throw std::out_of_range (a programming error).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krav::buf {

inline constexpr std::size_t kPacketSize = 16384;

class Buffer {
 public:
  // An empty buffer without a block.
  Buffer() noexcept = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // A managed buffer of 16,384 bytes.
  static Buffer NewPacket();
  // 0: no block; 1..65,535: managed, capacity n, from the class holding n;
  // larger: a plain block of n bytes owned by the buffer, not managed.
  static Buffer NewSize(std::size_t n);
  // Empty, over bytes the caller owns (they must outlive the buffer).
  static Buffer With(std::span<std::uint8_t> bytes) noexcept;
  // Full, over bytes the caller owns.
  static Buffer As(std::span<std::uint8_t> bytes) noexcept;

  std::span<std::uint8_t> Bytes() noexcept { return {data_ + start_, end_ - start_}; }
  std::span<const std::uint8_t> Bytes() const noexcept { return {data_ + start_, end_ - start_}; }
  std::span<std::uint8_t> FreeBytes() noexcept { return {data_ + end_, cap_ - end_}; }

  // end += n; gives the n new bytes to fill.
  std::span<std::uint8_t> Extend(std::size_t n);
  // end = start + n (n up to Cap() - Start(), so a read into FreeBytes() of
  // an empty buffer can be committed this way too).
  void Truncate(std::size_t n);
  // start += n (n up to Len()).
  void Advance(std::size_t n);
  // Makes at least n bytes of headroom, moving the data back when needed.
  void Reserve(std::size_t n);
  // start -= n; gives the n bytes now in front of the data, for a header.
  std::span<std::uint8_t> ExtendHeader(std::size_t n);

  std::size_t Len() const noexcept { return end_ - start_; }
  std::size_t Cap() const noexcept { return cap_; }
  std::size_t FreeLen() const noexcept { return cap_ - end_; }
  std::size_t Start() const noexcept { return start_; }
  bool IsEmpty() const noexcept { return end_ == start_; }
  bool IsManaged() const noexcept { return owner_ == Owner::Pool; }
  // start = end = 0.
  void Reset() noexcept { start_ = end_ = 0; }

  // Extra references keep Release from giving the block back (a lender that
  // still needs it). Destruction gives it back regardless: the Buffer is
  // the block's only owner.
  void IncRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() noexcept;
  int References() const noexcept { return refs_.load(std::memory_order_relaxed); }

  // A managed buffer without extra references gives its block back and
  // becomes empty; other buffers are left alone. A refused block throws
  // FatalError with the allocator's message.
  void Release();

 private:
  enum class Owner : std::uint8_t { None, Pool, Heap, Borrowed };
  void Drop() noexcept;
  void Clear() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t block_cap_ = 0;  // the allocator's capacity, for Put
  std::size_t cap_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::atomic<std::int32_t> refs_{0};
  Owner owner_ = Owner::None;
};

// Releases every buffer of the list (they stay in it).
void ReleaseMulti(std::vector<Buffer>& buffers);

}  // namespace krav::buf
