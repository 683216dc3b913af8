// HTTP/3 requests (nghttp3) on a QUIC connection of this folder: the
// control and QPACK streams, one bidirectional stream per request. The
// dynamic QPACK table stays off, so a response is never blocked on it.
#pragma once

#include "transport/quic/quic.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krav::transport::quic {

using H3Headers = std::vector<std::pair<std::string, std::string>>;

struct H3Response {
  int Status = 0;
  H3Headers Headers;
  std::vector<uint8_t> Body;
};

// The HTTP/3 "no error" code a connection is closed with.
inline constexpr uint64_t kH3NoError = 0x100;

class H3Conn {
 public:
  // HTTP/3 on conn, whose ALPN is "h3" (or is still being agreed, when it
  // was dialled with early data).
  static Result<std::shared_ptr<H3Conn>> Client(ConnPtr conn);
  ~H3Conn();

  // A request without a body (headers with their pseudo-headers first).
  // A body longer than maxBody fails with "response body longer than N
  // bytes". Errors before the response head say so through requestErr.
  struct Outcome {
    Error requestErr;  // sending, or waiting for the response head
    Error readErr;     // reading the body
    H3Response response;
  };
  awaitable<Outcome> Request(ContextPtr ctx, const H3Headers& headers, size_t maxBody);

  // Whether new requests may go on this connection (it lives, no GOAWAY).
  bool Usable() const;
  Error Close();
  const ConnPtr& Quic() const;

  struct Impl;

 private:
  explicit H3Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};
using H3ConnPtr = std::shared_ptr<H3Conn>;

}  // namespace krav::transport::quic
