// The Sudoku multiplexer: many streams over one session connection, in
// frames of type (open, data, close, reset), stream id and length. No flow
// control on the wire: each stream queues at most 4 MiB received, and the
// session's one reader task waits while the stream it reads for is full. A
// stream that stays full for the stall limit without its reader taking a
// byte is reset, so one stalled reader never freezes its neighbours.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::sudoku {

inline constexpr uint8_t kMuxOpen = 1, kMuxData = 2, kMuxClose = 3, kMuxReset = 4;
inline constexpr size_t kMuxHeader = 9;
inline constexpr size_t kMuxMaxPayload = 262144;
inline constexpr size_t kMuxWriteChunk = 131072;
inline constexpr size_t kMuxStreamQueue = 4 << 20;
inline constexpr size_t kMuxAcceptQueue = 256;

struct SessionOptions {
  // How long a full stream may go without its reader taking a byte.
  std::chrono::milliseconds stallLimit{30000};
};

class Session;
class muxStream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamConnPtr conn, bool server, SessionOptions opts);
  ~Session();

  awaitable<Result<StreamConnPtr>> OpenStream(std::span<const uint8_t> payload);
  struct Accepted {
    StreamConnPtr stream;
    std::vector<uint8_t> payload;
  };
  awaitable<Result<Accepted>> AcceptStream();
  Error Close();
  bool IsClosed() const;
  void closeWithError(Error cause);
  Error closeErr() const;

 private:
  friend class muxStream;
  friend awaitable<void> runReader(std::shared_ptr<Session>);
  friend awaitable<void> sendCloseFrame(std::shared_ptr<Session>, uint32_t);
  friend awaitable<void> runDeliver(std::shared_ptr<Session>, std::shared_ptr<muxStream>, std::vector<uint8_t>);
  friend awaitable<void> sendOpen(std::shared_ptr<Session>, std::shared_ptr<muxStream>, std::vector<uint8_t>);
  friend Result<std::shared_ptr<Session>> newSession(StreamConnPtr, bool, SessionOptions);
  // On the session's strand, where all carrier I/O runs.
  awaitable<Status> sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  awaitable<Status> sendFrameHere(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  awaitable<void> sendReset(uint32_t id, std::string reason);
  awaitable<void> readLoop();
  awaitable<void> deliverAccept(std::shared_ptr<muxStream> s, std::vector<uint8_t> payload);
  // Queues data on s, waiting while it is full; false when s was reset for
  // stalling.
  awaitable<bool> enqueue(std::shared_ptr<muxStream> s, std::vector<uint8_t> data);
  void unregister(uint32_t id);
  std::shared_ptr<muxStream> registerNew();
  uint32_t nextStreamID();

  Executor ex_;
  StreamConnPtr conn_;
  bool server_;
  SessionOptions opts_;
  AsyncMutex writeMu_;
  std::vector<uint8_t> frame_;
  mutable std::mutex streamsMu_;
  std::map<uint32_t, std::shared_ptr<muxStream>> streams_;
  uint32_t nextID_ = 0;
  Error closeErr_;
  bool closed_ = false;
  ContextPtr ctx_;  // ends with the session: every wait sees it
  CancelFunc cancel_;
  std::mutex acceptMu_;
  std::deque<Accepted> acceptQ_;
  AsyncSemaphore acceptItems_{0};
  AsyncSemaphore acceptRoom_{kMuxAcceptQueue};
};

using SessionPtr = std::shared_ptr<Session>;

Result<SessionPtr> NewClientSession(StreamConnPtr conn, SessionOptions opts = {});
Result<SessionPtr> NewServerSession(StreamConnPtr conn, SessionOptions opts = {});

class MultiplexClient {
 public:
  explicit MultiplexClient(SessionPtr s) : sess_(std::move(s)) {}
  awaitable<Result<StreamConnPtr>> Dial(ContextPtr ctx, std::string target);
  Error Close();
  bool IsClosed() const;
  const SessionPtr& session() const { return sess_; }

 private:
  SessionPtr sess_;
};

class MultiplexServer {
 public:
  explicit MultiplexServer(SessionPtr s) : sess_(std::move(s)) {}
  struct Accepted {
    StreamConnPtr stream;
    std::string target;
  };
  awaitable<Result<Accepted>> AcceptTCP();
  Error Close();
  const SessionPtr& session() const { return sess_; }

 private:
  SessionPtr sess_;
};

// Writes KIPTypeStartMux, then runs the client session.
awaitable<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(StreamConnPtr conn, SessionOptions opts = {});
Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(StreamConnPtr conn, SessionOptions opts = {});

}  // namespace krav::transport::sudoku
