/*
 * Counts head bytes and finds the closing empty line, keeping no text.
 */
#include "transport/httpobfs/head.hpp"

namespace krav::transport::httpobfs {

const Error& ErrHeadTooLarge() {
  static const Error& e = *new Error(Error::New("http obfs: response head too large"));
  return e;
}

Result<bool> HeadScanner::Feed(uint8_t c) {
  if (++total_ > kMaxResponseHead) return ErrHeadTooLarge();
  if (c == '\n') {
    if (lineStart_ && total_ > 1) return true;
    // CR leaves this flag alone, so CR LF CR LF ends the head like LF LF.
    lineStart_ = true;
  } else if (c != '\r') {
    lineStart_ = false;
  }
  return false;
}

}  // namespace krav::transport::httpobfs
