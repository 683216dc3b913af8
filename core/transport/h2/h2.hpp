// HTTP/2 over any core stream (prior knowledge, no negotiation of its own),
// on nghttp2: a client session that opens request streams and a server loop
// that hands each incoming request to a handler. The stream transports
// (h2, the gRPC tunnel) and DNS over HTTPS share it.
//
// One task per session reads frames; writers and readers of streams meet
// it under the session's lock, never held across a suspension. Flow
// control follows the readers: a window opens again only as a stream's
// reader takes its bytes.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::h2 {

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;
// The first value of name (lower case, as HTTP/2 carries names); "" if none.
std::string Get(const Headers& h, std::string_view name);

struct SessionOptions {
  // A PING after this long without a frame from the peer; zero: never.
  std::chrono::seconds PingInterval{0};
  // How long a PING may go unanswered before the connection counts as dead.
  std::chrono::seconds PingTimeout{15};
  // Client over a TCP socket: a stream opened from a lane while the session
  // carries no other moves the socket and the read loop to that lane, so a
  // session that serves one tunnel at a time stays on its user's thread.
  bool FollowOpener = false;
};

class Session;
struct StreamState;

// One request: the body of one side as a byte stream. On the client, Write
// sends the request body and Read gives the response body; on the server
// the other way round. CloseWrite ends this side's body; Close ends the
// stream (a reset when the peer has not finished).
class Stream final : public StreamConn {
 public:
  Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state);
  ~Stream() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // A write of up to 32 KiB is copied and returns once queued; a larger
  // one sends from the caller's buffer and returns once its piece went out.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // A pooled buffer of up to 32 KiB is queued as it is, without a copy.
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  Error Close() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  // A passed read deadline fails reads that find nothing to read (and the
  // wait for the response head) with ErrTimeout(), and wakes one that
  // waits; the stream stays usable and reads go on once the deadline moves
  // or is cleared (zero). A passed write deadline fails a write that would
  // wait (for room in the stream's queue, or for its lent piece to go)
  // with ErrTimeout(): one that had handed nothing over sends nothing, a
  // lent piece still goes whole, as for a cancelled write. A write waiting
  // for another writer's turn looks at it once its turn came.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // Client: the response head (":status" among them), once it arrived.
  awaitable<Result<Headers>> ResponseHeaders();
  // Server: the request head.
  const Headers& RequestHeaders() const;
  // Server: sends the response head; the body follows by Write. trailers
  // go out after the body when it ends (gRPC's status).
  Status Respond(const Headers& head, Headers trailers = {});
  bool Responded() const;
  // Runs fn once the stream is closed at the HTTP/2 layer (ended both ways,
  // reset, or the connection lost); at once when it is already. fn runs
  // under the session's lock: it must not touch the session.
  void OnGone(std::function<void()> fn);

 private:
  // Write's and WriteBuffer's: owned, when given, is queued as it is.
  awaitable<Result<size_t>> put(std::span<const uint8_t> b, buf::Buffer* owned);

  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  // Client side over conn; sends the preface and settings; the reading
  // task starts at once.
  static Result<std::shared_ptr<Session>> Client(StreamConnPtr conn, SessionOptions options = {});

  // A request with a body that streams (no length); the head goes out at
  // once, the response comes through the stream.
  Result<StreamPtr> Open(const Headers& request);

  // Whether new streams may still be opened: no GOAWAY, no failed PING, no
  // read or write error.
  bool Usable() const;
  // The reason the session ended; empty while it lives.
  Error Err() const;
  int ActiveStreams() const { return active_.load(); }
  // The lane whose thread completes the session's TCP socket; -1 for other
  // streams or off the lanes.
  int Lane() const;
  void Close(Error reason = Error());

  const StreamConnPtr& Conn() const { return conn_; }

  struct Impl;

 private:
  friend class Stream;
  friend awaitable<void> Serve(StreamConnPtr, std::function<awaitable<void>(StreamPtr)>);
  Session(StreamConnPtr conn, bool server, SessionOptions options);
  Status start();
  // self (weak for the pings) holds the session from the moment the task
  // is made: a task that first ran and then asked for a reference could
  // find the session already gone.
  // gen: the strand moves counted when it was spawned; after another the
  // loop goes on on the new strand.
  awaitable<void> readLoop(std::shared_ptr<Session> self, uint64_t gen);
  awaitable<void> pingLoop(std::weak_ptr<Session> weak);
  awaitable<void> flush();
  // A flush queued on the session's strand.
  void kick();
  // One queued on ex unless queued already says one is: a writer queues
  // its flush on its own strand, so one off the lane writes from its own
  // thread beside the reads, and a cancelled writer cannot cut a write of
  // the connection (and so the session) short. A reader giving window back
  // flushes in place.
  // False when one was queued already.
  bool kickOn(const Executor& ex, const std::shared_ptr<std::atomic<bool>>& queued);
  // The session's strand (it changes when the session follows an opener).
  Executor strand() const;
  // Under the session's lock: moves the socket and the strand to the
  // calling lane.
  void followLocked();

  StreamConnPtr conn_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> active_{0};
};
using SessionPtr = std::shared_ptr<Session>;

// Serves HTTP/2 on conn until it ends: every request becomes a stream given
// to handler on a task of its own. A handler that returns without
// responding leaves a 404 behind; the stream ends when it returns.
awaitable<void> Serve(StreamConnPtr conn, std::function<awaitable<void>(StreamPtr)> handler);

}  // namespace krav::transport::h2
