// Growable byte buffers in which codecs assemble a header or frame before
// writing it, recycled through a process-wide pool.
//
// GetBuffer gives a handle that puts the buffer back when it goes out of
// scope, so it returns to the pool on every way out; PutBuffer does the same
// explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::buf {

// An appendable byte sequence with a read position.
class GrowBuffer {
 public:
  void Write(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void Write(std::string_view text) { data_.insert(data_.end(), text.begin(), text.end()); }
  void WriteByte(std::uint8_t b) { data_.push_back(b); }
  // Appends n zero bytes and gives them to fill (valid until the next write).
  std::span<std::uint8_t> Extend(std::size_t n);

  // The unread bytes.
  std::span<const std::uint8_t> Bytes() const noexcept { return {data_.data() + off_, data_.size() - off_}; }
  std::size_t Len() const noexcept { return data_.size() - off_; }
  std::size_t Cap() const noexcept { return data_.capacity(); }

  // Copies unread bytes into out; returns how many.
  std::size_t Read(std::span<std::uint8_t> out) noexcept;
  // Takes up to n unread bytes (valid until the next write).
  std::span<const std::uint8_t> Next(std::size_t n) noexcept;
  // Keeps the first n unread bytes (n up to Len()).
  void Truncate(std::size_t n);
  void Grow(std::size_t n) { data_.reserve(data_.size() + n); }
  // Length 0, read position at the start; the memory is kept.
  void Reset() noexcept {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t off_ = 0;
};

struct PutBack {
  void operator()(GrowBuffer* b) const noexcept;
};
using GrowBufferPtr = std::unique_ptr<GrowBuffer, PutBack>;

// One from the pool, or an empty new one.
GrowBufferPtr GetBuffer();
// Empties the buffer and returns it to the pool.
void PutBuffer(GrowBufferPtr buffer) noexcept;

}  // namespace krav::buf
