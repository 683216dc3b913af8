/*
 * Reads a stream through one fixed block. The unread bytes are those from r_ up to w_, with r_ <=
 * w_ <= the block's size; consuming moves r_, and refilling moves w_. Operations that need more
 * bytes than are buffered call fill, while Read goes to the stream by itself, and only when the
 * block is empty.
 */
#include "net/conn/bufio_reader.hpp"

#include <algorithm>
#include <cstring>

namespace krav::net {

namespace {

constexpr size_t kMinReaderSize = 16;
// Empty answers in a row before a stream counts as stuck.
constexpr int kMaxEmptyReads = 100;

}  // namespace

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Error::New("buffered reader: buffer full"));
  return e;
}

const Error& ErrInvalidUnreadByte() {
  static const Error& e = *new Error(Error::New("buffered reader: invalid use of UnreadByte"));
  return e;
}

const Error& ErrNoProgress() {
  static const Error& e = *new Error(Error::New("buffered reader: no progress from the stream"));
  return e;
}

BufferedReader::BufferedReader(StreamConnPtr source, size_t size)
    : source_(std::move(source)), buf_(std::max(size, kMinReaderSize)) {}

awaitable<Error> BufferedReader::fill() {
  // Moving the unread bytes to the front makes room and invalidates earlier views. In a 16-byte
  // block with r_ = 10 and w_ = 16, 6 bytes move and 10 become free.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size()) co_return ErrBufferFull();
  // Success means at least one new byte, which the loops of the callers rely on to get ahead.
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto n = co_await source_->Read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
    if (!n.ok()) co_return n.error();
    w_ += std::min(*n, buf_.size() - w_);
    if (*n > 0) co_return Error();
  }
  co_return ErrNoProgress();
}

awaitable<Result<size_t>> BufferedReader::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (r_ == w_) {
    if (b.size() >= buf_.size()) {
      // Large reads skip the copy through the block.
      auto n = co_await source_->Read(b);
      if (!n.ok()) co_return n.error();
      if (*n > 0) lastByte_ = b[std::min(*n, b.size()) - 1];
      co_return n;
    }
    r_ = w_ = 0;
    auto n = co_await source_->Read(std::span<uint8_t>(buf_));
    if (!n.ok()) co_return n.error();
    // An empty answer is passed on as it is; unlike fill, Read does not try again.
    if (*n == 0) co_return size_t{0};
    w_ = std::min(*n, buf_.size());
  }
  const size_t n = std::min(b.size(), w_ - r_);
  std::memcpy(b.data(), buf_.data() + r_, n);
  r_ += n;
  lastByte_ = buf_[r_ - 1];
  co_return n;
}

awaitable<Result<uint8_t>> BufferedReader::ReadByte() {
  while (r_ == w_) {
    auto e = co_await fill();
    if (e) co_return e;
  }
  const uint8_t c = buf_[r_++];
  lastByte_ = c;
  co_return c;
}

Error BufferedReader::UnreadByte() {
  // With r_ at 0 and unread bytes behind it, there is no place in front for the byte.
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // empty block: the byte becomes its only content
  }
  // The byte is written again because a large Read may have bypassed the block, which then holds
  // something else at this position.
  buf_[r_] = static_cast<uint8_t>(lastByte_);
  lastByte_ = -1;
  return Error();
}

awaitable<PeekResult> BufferedReader::Peek(size_t n) {
  // fill may move the block's contents, so a peek gives up the chance to unread.
  lastByte_ = -1;
  if (n > buf_.size()) co_return PeekResult(BufferedBytes(), ErrBufferFull());
  while (w_ - r_ < n) {
    auto e = co_await fill();
    if (e) co_return PeekResult(BufferedBytes(), e);
  }
  co_return PeekResult(std::span<const uint8_t>(buf_.data() + r_, n), Error());
}

awaitable<DiscardResult> BufferedReader::Discard(size_t n) {
  if (n == 0) co_return DiscardResult(0, Error());
  lastByte_ = -1;
  size_t remain = n;
  for (;;) {
    if (r_ == w_) {
      auto e = co_await fill();
      // Reports what was dropped before the error: of 10 asked for with 4 buffered, a failing
      // stream gives 4.
      if (e) co_return DiscardResult(n - remain, e);
    }
    const size_t skip = std::min(remain, w_ - r_);
    r_ += skip;
    remain -= skip;
    if (remain == 0) co_return DiscardResult(n, Error());
  }
}

size_t BufferedReader::DiscardBuffered(size_t n) noexcept {
  n = std::min(n, w_ - r_);
  if (n > 0) lastByte_ = -1;
  r_ += n;
  return n;
}

bool BufferedReader::AppendData(std::span<const uint8_t> data) {
  const size_t unread = w_ - r_;
  if (buf_.size() - unread < data.size()) return false;
  // Moves the unread bytes only when the tail is too short. With a 16-byte block, r_ = 6 and w_ =
  // 14, adding 5 bytes moves 8 to the front and ends with w_ = 13.
  if (buf_.size() - w_ < data.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, unread);
    w_ = unread;
    r_ = 0;
  }
  if (!data.empty()) std::memcpy(buf_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

}  // namespace krav::net
