// DNS over a stream: every message behind a two-byte big-endian length.
// The reader is plain code without I/O, so the relay's framing can be
// fuzzed apart from its sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace krav::dns {

class StreamFrameReader {
 public:
  // A length above this ends the stream (no query is that long).
  static constexpr size_t kMaxLength = 16384;

  // The room the reader needs.
  static constexpr size_t kStorageSize = 2 + kMaxLength;

  // storage (at least kStorageSize bytes) stays the caller's and must
  // outlive the reader.
  explicit StreamFrameReader(std::span<uint8_t> storage) : buf_(storage.first(kStorageSize)) {}

  // Where the next bytes read from the stream go: never empty until the
  // stream has ended. Moves what is buffered, so a frame from Next is
  // invalid afterwards.
  std::span<uint8_t> Space();
  // n bytes were read into Space().
  void Commit(size_t n) { end_ += n; }
  // The next whole message, or none while more bytes are needed or after
  // the end.
  std::optional<std::span<const uint8_t>> Next();
  // A length above kMaxLength was read.
  bool Ended() const { return ended_; }

 private:
  std::span<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

// The two length bytes of a message of size bytes (at most 65535).
inline void PutFrameLength(uint8_t* out, size_t size) {
  out[0] = uint8_t(size >> 8);
  out[1] = uint8_t(size);
}

}  // namespace krav::dns
