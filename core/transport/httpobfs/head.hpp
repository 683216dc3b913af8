// The response head an HTTP obfs client skips, scanned byte by byte without
// any I/O (the stream reader and the fuzz target share it).
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>

namespace krav::transport::httpobfs {

inline constexpr size_t kMaxResponseHead = 16 * 1024;

// "http obfs: response head too large"
const Error& ErrHeadTooLarge();

// The status line and header lines up to the empty line, CR LF or LF.
class HeadScanner {
 public:
  // True once c ended the head; an error past kMaxResponseHead bytes.
  Result<bool> Feed(uint8_t c);
  size_t Size() const { return total_; }

 private:
  size_t total_ = 0;
  bool lineStart_ = true;
};

}  // namespace krav::transport::httpobfs
