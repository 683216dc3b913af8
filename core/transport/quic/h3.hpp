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
// What a request stream is reset with when its user gives it up.
inline constexpr uint64_t kH3RequestCancelled = 0x10c;

// A client request whose bodies stream both ways (a CONNECT tunnel, an
// upload of unknown length). The head went out when it was opened; the
// request body follows as the caller writes it and the response body is
// read as it arrives. One reader and one writer at a time, which may run
// at once. Flow control is the QUIC stream's: the peer may send ahead of
// our reads only by its window, and writes wait while the stream's send
// buffer is full.
class H3ClientRequest {
 public:
  virtual ~H3ClientRequest() = default;
  // The final response head (interim 1xx heads are skipped); Body stays
  // empty. A reset or a lost connection before it is the error.
  virtual awaitable<Result<H3Response>> Response() = 0;
  // Response body bytes (waiting for the head first); ErrEof() after the
  // last.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Request body bytes. The bytes are taken at once; the call returns
  // when the stream's send buffer has room again.
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  // Ends the request body after what was written (the response may still
  // come).
  virtual Error CloseWrite() = 0;
  // Gives the request up: what is unfinished either way is reset with
  // kH3RequestCancelled (a body whose end was queued still goes out
  // whole) and waiting calls fail. Also done by the destructor.
  virtual void Close() = 0;
  // A passed deadline fails reads (writes) with ErrTimeout(); zero clears.
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
};
using H3ClientRequestPtr = std::shared_ptr<H3ClientRequest>;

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

  // A request whose bodies stream (H3ClientRequest above). ctx bounds the
  // wait for a stream while the peer's stream limit is reached, nothing
  // after.
  awaitable<Result<H3ClientRequestPtr>> Open(ContextPtr ctx, const H3Headers& headers);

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
  // Gives the request up: what is unfinished either way is reset with
  // kH3RequestCancelled (a response whose end was queued still goes out
  // whole); reads and writes fail from now on.
  virtual void Cancel() = 0;
  // A passed deadline fails reads (writes) with ErrTimeout(); zero clears.
  // Only the calls it cut short fail: the request goes on.
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  // The connection's addresses.
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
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
