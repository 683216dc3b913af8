#include "dns/stream_frames.hpp"

#include <cstring>

namespace krav::dns {

std::span<uint8_t> StreamFrameReader::Space() {
  if (ended_) return {};
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // What is left is less than one whole frame: moved to the front, the
    // rest of the frame always fits.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_);
}

std::optional<std::span<const uint8_t>> StreamFrameReader::Next() {
  if (ended_ || end_ - begin_ < 2) return std::nullopt;
  const size_t n = size_t(buf_[begin_]) << 8 | buf_[begin_ + 1];
  if (n > kMaxLength) {
    ended_ = true;
    return std::nullopt;
  }
  if (end_ - begin_ < 2 + n) return std::nullopt;
  std::span<const uint8_t> frame(buf_.data() + begin_ + 2, n);
  begin_ += 2 + n;
  return frame;
}

}  // namespace krav::dns
