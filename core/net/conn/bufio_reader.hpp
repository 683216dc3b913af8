// A buffered reader over a stream, for protocol detection and parsers that
// look ahead: reads, single bytes, peeks and discards are served from a
// block of its own (4,096 bytes unless asked otherwise), refilled from the
// stream only when it runs dry.
//
// One reader at a time; the stream may be closed from any thread. Views it
// hands out (Peek, BufferedBytes) stay valid until its next read.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace krav::net {

inline constexpr size_t kBufferedReaderSize = 4096;

const Error& ErrBufferFull();         // "buffered reader: buffer full"
const Error& ErrInvalidUnreadByte();  // "buffered reader: invalid use of UnreadByte"
// A stream that keeps answering reads with no byte and no error.
const Error& ErrNoProgress();         // "buffered reader: no progress from the stream"

// What a peek saw: the bytes (a view into the reader's block) and, when fewer
// than asked for are there, why.
struct PeekResult {
  PeekResult() = default;
  PeekResult(std::span<const uint8_t> d, Error e) : data(d), err(std::move(e)) {}
  std::span<const uint8_t> data;
  Error err;
};

// How many bytes a discard dropped and, when fewer than asked for, why.
struct DiscardResult {
  DiscardResult() = default;
  DiscardResult(size_t n, Error e) : discarded(n), err(std::move(e)) {}
  size_t discarded = 0;
  Error err;
};

class BufferedReader {
 public:
  // Sizes below 16 bytes are raised to 16.
  explicit BufferedReader(StreamConnPtr source, size_t size = kBufferedReaderSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Buffered bytes first, never mixed with new ones from the stream; when
  // the block is empty, one read from the stream (straight into b when b is
  // at least as large as the block). An empty b reads nothing.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  awaitable<Result<uint8_t>> ReadByte();
  // Puts back the last byte that Read or ReadByte gave.
  Error UnreadByte();
  // The next n bytes without consuming them, reading until they are here.
  // More than the block holds fails at once with ErrBufferFull() and gives
  // what is buffered.
  awaitable<PeekResult> Peek(size_t n);
  // Drops n bytes, reading from the stream when fewer are buffered.
  awaitable<DiscardResult> Discard(size_t n);

  // Drops up to n buffered bytes without reading; gives how many.
  size_t DiscardBuffered(size_t n) noexcept;

  size_t Buffered() const noexcept { return w_ - r_; }
  size_t Size() const noexcept { return buf_.size(); }
  // The unread bytes as they sit in the block.
  std::span<uint8_t> BufferedBytes() noexcept { return {buf_.data() + r_, w_ - r_}; }
  // Queues bytes behind the unread ones as if the stream had sent them;
  // false, with nothing changed, when they do not fit beside them.
  bool AppendData(std::span<const uint8_t> data);

  const StreamConnPtr& Source() const noexcept { return source_; }

 private:
  // One read from the stream into the free end of the block, after moving
  // the unread bytes to its front.
  awaitable<Error> fill();

  StreamConnPtr source_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
  int lastByte_ = -1;  // for UnreadByte; -1 when there is none
};

}  // namespace krav::net
