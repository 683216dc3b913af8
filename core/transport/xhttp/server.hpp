// The server side of XHTTP: an HTTP request handler that pairs the
// requests of one connection by session id (stream-one, stream-up,
// packet-up) and hands each established connection to a connection
// handler. It is written against one exchange interface; the HTTP/1.1 and
// HTTP/2 fronts adapt their requests to it.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "transport/xhttp/config.hpp"
#include "transport/xhttp/upload_queue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace krav::transport::xhttp {

// One request and its answer, as a front gives them.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  // Method, URL (path and query), Host, headers, declared length (-1 unknown).
  virtual const Request& Req() const = 0;
  // Reads the request body; the end is ErrEof(). CloseBody ends a pending read.
  virtual awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) = 0;
  virtual Error CloseBody() = 0;
  virtual xhttp::Header& ResponseHeader() = 0;
  // Sends the status and the headers set so far (once).
  virtual awaitable<Status> WriteHeader(int status) = 0;
  // Writes body bytes and flushes them.
  virtual awaitable<Status> Write(std::span<const uint8_t> b) = 0;
  // Ends when the request is over on the front's side (the peer went away).
  virtual ContextPtr Context() const = 0;
  virtual AddrPtr LocalAddr() const { return nullptr; }
  virtual AddrPtr RemoteAddr() const { return nullptr; }
};

using ConnHandler = std::function<awaitable<void>(StreamConnPtr)>;
using FallbackHandler = std::function<awaitable<void>(ServerExchange&)>;

struct ServerOptions {
  xhttp::Config Config;
  ConnHandler Handler;
  FallbackHandler Fallback;  // optional
  // Sessions still waiting for their download; a new one beyond gets 503.
  size_t MaxPendingSessions = 4096;
  // Bytes all sessions may hold out of order; a post that would pass it gets 503.
  int64_t MaxOutOfOrderBytes = int64_t(256) << 20;
  // How long a session waits for its download.
  std::chrono::milliseconds SessionWait = std::chrono::seconds(30);
};

class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  static Result<std::shared_ptr<ServerHandler>> New(ServerOptions o);
  // Serves one exchange to its end.
  awaitable<void> ServeHTTP(ServerExchange& x);
  // Whether a request path is the handler's (beneath its path); others go
  // to the fallback.
  bool OnPath(std::string_view path) const;

  size_t Sessions() const;
  size_t PendingSessions() const;

 private:
  struct Session {
    std::shared_ptr<UploadQueue> Queue;
    bool Connected = false;
    std::shared_ptr<net::deadline::Event> ConnectedEvent = std::make_shared<net::deadline::Event>();
  };
  using SessionPtr = std::shared_ptr<Session>;

  explicit ServerHandler(ServerOptions o) : o_(std::move(o)) {
    std::tie(life_, endLife_) = krav::Context::WithCancel(krav::Context::Background());
  }

 public:
  ~ServerHandler() { endLife_({}); }

 private:
  // Null when the pending cap is reached.
  SessionPtr UpsertSession(const std::string& id);
  void DeleteSession(const std::string& id, const SessionPtr& s);
  awaitable<void> ErrorAnswer(ServerExchange& x, int status, std::string_view message);
  awaitable<void> StreamUpUpload(ServerExchange& x, const SessionPtr& s);
  awaitable<void> PacketUpUpload(ServerExchange& x, const SessionPtr& s, const std::string& seq);
  awaitable<void> Download(ServerExchange& x, const std::string& id, const SessionPtr& s);
  awaitable<void> StreamOne(ServerExchange& x);
  static awaitable<void> Reap(std::weak_ptr<ServerHandler> h, ContextPtr life, std::chrono::milliseconds wait,
                              std::string id, SessionPtr s);

  ServerOptions o_;
  ContextPtr life_;  // ends with the handler: the reapers stop
  CancelFunc endLife_;
  Range padding_, postSize_, keepAlive_, bufferedPosts_;
  std::shared_ptr<ByteBudget> budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  size_t pending_ = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Host equality of the handler: letter case and ports aside.
bool SameHost(std::string_view a, std::string_view b);

}  // namespace krav::transport::xhttp
