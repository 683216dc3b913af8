// The controller's HTTP layer: requests and answers as the handlers see
// them, independent of the wire (HTTP/1.1 over any stream, HTTP/2 over TLS).
// Beast and nghttp2 stay inside the server's .cpp files.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::hub::server {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of name (ASCII case ignored), else empty.
std::string_view HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);

// The server kinds; the Host and origin checks apply to the network ones.
enum class Kind { TCP, TLS, Unix, Pipe };

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the raw (escaped) path
  std::string rawQuery;  // after "?", without it
  unsigned version = 11; // 10, 11 or 20
  Headers headers;
  std::string body;
  Kind kind = Kind::TCP;
  bool hasHost = true;   // the request named a host
  std::string host;      // Host header or :authority

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
  // The first query value of key, unescaped; empty when missing.
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// How a handler answers. One of Send, StartStream or Hijack per request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual awaitable<Status> Send(Response r) = 0;
  // An answer without an end: a head, then chunks each sent at once.
  virtual awaitable<Status> StartStream(int status, Headers headers) = 0;
  virtual awaitable<Status> WriteChunk(std::string_view data) = 0;
  // The connection itself (HTTP/1.1 only; null otherwise). The server
  // leaves it alone from then on.
  virtual StreamConnPtr Hijack() = 0;
  // Ends when the client goes away or the server closes.
  virtual ContextPtr Done() = 0;
};

// What the router makes of a request from its head alone, before the
// server reads any of its body.
struct Admission {
  // The largest body the request may carry; above it the server answers
  // 413 with TooLarge.
  size_t bodyLimit = 0;
  // The answer does not depend on the body (a refusal, an unknown path, a
  // preflight, a dashboard file): none of it is read, and a connection
  // with a body still coming ends after the answer.
  bool headOnly = false;
  // Refused (401, 403): the connection ends after the answer in any case.
  bool refused = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Admission Admit(const Request& head) const = 0;
  virtual Response TooLarge(const Request& head) const = 0;
  virtual awaitable<void> Serve(Request& req, ResponseWriter& w) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct TLSContext;

// Reading limits of every connection.
struct Limits {
  size_t headerBytes = 64 * 1024;
  std::chrono::seconds headerTimeout{30};
  std::chrono::seconds idleTimeout{120};
  std::chrono::seconds bodyTimeout{60};
  // Each write of an answer or a stream chunk: a client that stops reading
  // is let go.
  std::chrono::seconds writeTimeout{60};
};

// The limits of servers made from now on (tests shorten them).
void SetDefaultLimits(Limits limits);
Limits DefaultLimits();

// One HTTP server on one listener: every accepted connection is served on
// a task of its own until Close.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // tls: null for plain HTTP/1.1.
  HttpServer(StreamListenerPtr listener, HandlerPtr handler, Kind kind, std::shared_ptr<TLSContext> tls = nullptr);
  ~HttpServer();

  // Serves until Close; the error that ended the accept loop (ErrClosed()
  // after Close).
  awaitable<Error> Serve();
  // Closes the listener and every connection not taken over.
  void Close();
  AddrPtr Addr() const;
  Kind kind() const { return kind_; }
  bool Closed() const;

  // For the connection tasks.
  struct Impl;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  Kind kind_;
  std::shared_ptr<Impl> impl_;
};
using HttpServerPtr = std::shared_ptr<HttpServer>;

// The server's parts for the connection loops.
HandlerPtr HandlerOf(const HttpServer::Impl& s);
Kind KindOf(const HttpServer::Impl& s);
void ForgetConn(HttpServer::Impl& s, StreamConn* conn);

// Serves one connection with HTTP/1.1 (used by the TLS side after ALPN).
awaitable<void> ServeHTTP1(std::shared_ptr<HttpServer::Impl> server, StreamConnPtr conn);
// Serves one TLS connection with HTTP/2.
awaitable<void> ServeHTTP2(std::shared_ptr<HttpServer::Impl> server, StreamConnPtr conn);

}  // namespace krav::hub::server
