// What the HTTP/3 client and server roles share about header fields.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstddef>
#include <string_view>

namespace krav::transport::quic::h3detail {

// The most header bytes a request or response head may carry (as for
// HTTP/1.1).
constexpr size_t kMaxFieldSection = 16 * 1024;

inline std::string_view View(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace krav::transport::quic::h3detail
