// HTTP/3 (nghttp3) on a QUIC connection of this folder, both roles: the
// control and QPACK streams, one bidirectional stream per request. The
// dynamic QPACK table stays off, so a head is never blocked on it.
#pragma once

#include "transport/quic/quic.hpp"

#include <functional>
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

// A request as the server received its head.
struct H3Request {
  std::string Method, Scheme, Authority, Path;
  H3Headers Headers;  // the other fields, in order, names lower case
};

// One request on the server side: its body read as it arrives, the
// response's head and then its body written as the handler makes it.
class H3ServerRequest {
 public:
  virtual ~H3ServerRequest() = default;
  virtual const H3Request& Head() const = 0;
  // Body bytes; ErrEof() after the last.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // The response head; with endStream no body follows. Once only.
  virtual Error Respond(int status, const H3Headers& headers, bool endStream) = 0;
  // Body bytes after a Respond without endStream; waits while the stream
  // holds a full send buffer.
  virtual awaitable<Error> Write(std::span<const uint8_t> b) = 0;
  // Ends the body.
  virtual Error End() = 0;
};
using H3ServerRequestPtr = std::shared_ptr<H3ServerRequest>;

// The server role on an accepted connection (ALPN "h3"). Either it takes
// every peer stream itself (ServeAll), or its owner sorts them and hands
// over the HTTP/3 ones with what it already read off each.
class H3Server {
 public:
  // handler runs once per request head, on a task of its own; a request it
  // leaves unanswered gets 500, an unfinished body its end, when it returns.
  using Handler = std::function<awaitable<void>(H3ServerRequestPtr)>;
  static Result<std::shared_ptr<H3Server>> New(ConnPtr conn, Handler handler);
  ~H3Server();
  void ServeAll();
  // A request stream and the bytes already taken from it.
  void ServeStream(StreamPtr s, std::vector<uint8_t> head);
  // A peer's unidirectional stream (control, QPACK).
  void ServeUniStream(StreamPtr s);
  const ConnPtr& Quic() const;

  struct Impl;

 private:
  explicit H3Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};
using H3ServerPtr = std::shared_ptr<H3Server>;

}  // namespace krav::transport::quic
