/*
 * Carries many byte streams over one carrier connection as typed, numbered frames. A session's
 * reader task takes frames off the carrier and hands their payload to the stream the id names, or
 * puts a newly opened stream in the accept queue; writes from the streams become frames under one
 * write lock on the session's strand. The session's map and its streams hold each other by shared
 * pointer, so close, reset and session end must take a stream out of the map. The end of a session
 * runs through closeWithError, which closes the streams, wakes the waiters and closes the carrier.
 * The session's locks and a stream's lock are taken one after another, not nested.
 */
#include "transport/sudoku/mux.hpp"

#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/text.hpp"

#include <cstring>

namespace krav::transport::sudoku {

using net::deadline::ErrClosedPipe;

// Spawned tasks hold the session by value, so it lives while they run.
awaitable<void> runReader(std::shared_ptr<Session> s);
awaitable<void> sendCloseFrame(std::shared_ptr<Session> s, uint32_t id);
awaitable<void> runDeliver(std::shared_ptr<Session> s, std::shared_ptr<muxStream> ns, std::vector<uint8_t> p);
awaitable<void> sendOpen(std::shared_ptr<Session> self, std::shared_ptr<muxStream> s, std::vector<uint8_t> p);

// One stream. Its lock guards its buffers and state and is never held
// across a suspension: waiters mark themselves under it and then wait on a
// semaphore that the other side releases once per mark.
class muxStream final : public StreamConn {
 public:
  muxStream(std::shared_ptr<Session> s, uint32_t id) : session_(std::move(s)), id_(id) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  // There is no frame for half a close, so ending the write side ends the whole stream.
  Error CloseWrite() override { return Close(); }
  AddrPtr LocalAddr() const override { return std::make_shared<TcpAddr>(); }
  AddrPtr RemoteAddr() const override { return std::make_shared<TcpAddr>(); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  uint32_t id() const { return id_; }
  // Marks the stream closed with cause (end of stream when none).
  void closeNoSend(Error cause);

 private:
  friend class Session;
  // Clearing the mark with the release gives one permit per mark, so permits don't pile up. One
  // flag stands for one waiter, so a stream is meant for one Read at a time. Call with mu_ held.
  void wakeReader() {
    if (readerWaiting_) readerWaiting_ = false, readSig_.Release();
  }
  void wakeFeeder() {
    if (feederWaiting_) feederWaiting_ = false, roomSig_.Release();
  }

  std::shared_ptr<Session> session_;
  uint32_t id_;
  std::mutex mu_;
  bool closed_ = false;
  Error closeErr_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  // Counts the unread rest of readBuf_ as well as the blocks in queue_; enqueue holds this sum to
  // kMuxStreamQueue.
  size_t queuedBytes_ = 0;
  uint64_t taken_ = 0;  // bytes the reader took, ever
  bool readerWaiting_ = false, feederWaiting_ = false;
  AsyncSemaphore readSig_{0}, roomSig_{0};
};

// Sends nothing, so it suits a close that came from the peer or from the session's end. The first
// cause stays: a later call returns early, and the reader sees the earlier error.
void muxStream::closeNoSend(Error cause) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!closeErr_) closeErr_ = cause ? cause : ErrEof();
  wakeReader();
  wakeFeeder();
}

// Serves from readBuf_, refilling it from the queue one block at a time, so a call may return
// fewer bytes than are queued. With 10 bytes left in readBuf_ and more in queue_, a read of 100
// returns 10.
awaitable<Result<size_t>> muxStream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (readOff_ == readBuf_.size() && !queue_.empty()) {
        readBuf_ = std::move(queue_.front());
        readOff_ = 0;
        queue_.pop_front();
      }
      if (readOff_ < readBuf_.size()) {
        size_t n = std::min(b.size(), readBuf_.size() - readOff_);
        std::memcpy(b.data(), readBuf_.data() + readOff_, n);
        readOff_ += n;
        if (readOff_ == readBuf_.size()) readBuf_ = {}, readOff_ = 0;
        queuedBytes_ = queuedBytes_ > n ? queuedBytes_ - n : 0;
        taken_ += n;
        // Wakes the feeder after any bytes taken, even if there is still no room for its block;
        // enqueue checks again and starts a new stall period.
        wakeFeeder();
        co_return n;
      }
      // Tested only after the buffers are found empty, so bytes queued before a close are still
      // read before the error or end of stream shows.
      if (closed_) co_return closeErr_ ? closeErr_ : ErrClosedPipe();
      // Set under the same lock as the empty check. A block queued right after the unlock then
      // sees the mark and leaves a permit, so the wait below can't miss it.
      readerWaiting_ = true;
    }
    if (auto st = co_await readSig_.Acquire(); !st.ok()) co_return st.error();
  }
}

awaitable<Result<size_t>> muxStream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (session_->IsClosed()) co_return session_->closeErr();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return closeErr_ ? closeErr_ : ErrClosedPipe();
  }
  size_t sent = 0;
  while (sent < b.size()) {
    // Large writes go out in pieces, and the write lock is free between them, so other streams'
    // frames can get in. A write of 300000 bytes becomes frames of 131072, 131072 and 37856.
    auto part = b.subspan(sent, std::min(kMuxWriteChunk, b.size() - sent));
    // A failed send ends the session; the count sent so far goes with it.
    if (auto st = co_await session_->sendFrame(kMuxData, id_, part); !st.ok()) co_return st.error();
    sent += part.size();
  }
  co_return sent;
}

Error muxStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    if (!closeErr_) closeErr_ = ErrClosedPipe();
    wakeReader();
    wakeFeeder();
  }
  // Copied out first because unregister may drop the last reference to this stream, after which
  // its members can't be touched. The close frame goes out in its own task, since Close can't
  // suspend.
  auto s = session_;
  uint32_t id = id_;
  s->unregister(id);
  if (!s->IsClosed())
    SpawnOn(s->ex_, sendCloseFrame(s, id), "sudoku mux close");
  return Error();
}

Session::Session(StreamConnPtr conn, bool server, SessionOptions opts)
    : ex_(runtime::NewStrand()), conn_(std::move(conn)), server_(server), opts_(opts) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

Session::~Session() { cancel_(ErrClosedPipe()); }

awaitable<void> runReader(std::shared_ptr<Session> s) { co_await s->readLoop(); }
awaitable<void> sendCloseFrame(std::shared_ptr<Session> s, uint32_t id) {
  (void)co_await s->sendFrame(kMuxClose, id, {});
}
awaitable<void> runDeliver(std::shared_ptr<Session> s, std::shared_ptr<muxStream> ns, std::vector<uint8_t> p) {
  co_await s->deliverAccept(std::move(ns), std::move(p));
}

// The reader starts here and not in the constructor, because its task needs a shared pointer to
// the finished session. A Session built directly would read nothing.
Result<std::shared_ptr<Session>> newSession(StreamConnPtr conn, bool server, SessionOptions opts) {
  if (!conn) return errorf("nil conn");
  auto s = std::make_shared<Session>(std::move(conn), server, opts);
  SpawnOn(s->ex_, runReader(s), "sudoku mux reader");
  return s;
}

Result<SessionPtr> NewClientSession(StreamConnPtr conn, SessionOptions opts) {
  return newSession(std::move(conn), false, opts);
}
Result<SessionPtr> NewServerSession(StreamConnPtr conn, SessionOptions opts) {
  return newSession(std::move(conn), true, opts);
}

bool Session::IsClosed() const {
  std::lock_guard lock(streamsMu_);
  return closed_;
}

Error Session::closeErr() const {
  std::lock_guard lock(streamsMu_);
  return closeErr_ ? closeErr_ : ErrClosedPipe();
}

// Only the first call does the work, and its cause is what closeErr reports later. Setting closed_
// and emptying the map under one lock means registerNew and the reader, which test closed_ under
// that lock, can't add a stream afterwards.
void Session::closeWithError(Error cause) {
  if (!cause) cause = ErrClosedPipe();
  std::map<uint32_t, std::shared_ptr<muxStream>> streams;
  {
    std::lock_guard lock(streamsMu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = cause;
    streams.swap(streams_);
  }
  // Runs on the swapped-out map with streamsMu_ free, so that lock isn't held while the streams'
  // own locks are taken.
  for (auto& [id, s] : streams) s->closeNoSend(cause);
  // Streams never accepted go with the session (they hold it).
  std::deque<Accepted> unaccepted;
  {
    std::lock_guard lock(acceptMu_);
    unaccepted.swap(acceptQ_);
  }
  for (auto& a : unaccepted) (void)a.stream->Close();
  // Ends the waits in AcceptStream, deliverAccept and enqueue, which all watch ctx_. Closing the
  // carrier is what ends a read pending in readLoop.
  cancel_(cause);
  (void)conn_->Close();
}

Error Session::Close() {
  closeWithError(ErrClosedPipe());
  return Error();
}

void Session::unregister(uint32_t id) {
  std::lock_guard lock(streamsMu_);
  streams_.erase(id);
}

// The caller holds streamsMu_. The first id is 1, and 4294967295 wraps to 0 and is moved on to 1,
// because the server side refuses id 0.
uint32_t Session::nextStreamID() {
  if (++nextID_ == 0) nextID_ = 1;
  return nextID_;
}

// May be called from any executor: off the strand it runs the send there and waits for the result.
// The payload is only a view, so its bytes must last until this completes.
awaitable<Status> Session::sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (IsClosed()) co_return closeErr();
  Executor cur = co_await asio::this_coro::executor;
  if (cur == ex_) co_return co_await sendFrameHere(type, id, payload);
  co_return co_await asio::co_spawn(ex_, sendFrameHere(type, id, payload), asio::use_awaitable);
}

awaitable<Status> Session::sendFrameHere(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  // Tested again because the session may have ended during the hop to the strand.
  if (IsClosed()) co_return closeErr();
  // The same limit the reader applies; a peer running this code would end the whole session over a
  // longer frame.
  if (payload.size() > kMuxMaxPayload) co_return errorf("mux payload too large: {}", payload.size());
  // frame_ is shared by all senders, so the lock covers both building the frame and writing it.
  auto lock = co_await writeMu_.Lock();
  // Header and payload as one write: one pass through the layers below.
  frame_.resize(kMuxHeader + payload.size());
  uint8_t* h = frame_.data();
  h[0] = type;
  // Id and length are big-endian, as be32 reads them: id 258 becomes 0, 0, 1, 2, and a length of
  // 131072 becomes 0, 2, 0, 0.
  h[1] = uint8_t(id >> 24), h[2] = uint8_t(id >> 16), h[3] = uint8_t(id >> 8), h[4] = uint8_t(id);
  uint32_t n = uint32_t(payload.size());
  h[5] = uint8_t(n >> 24), h[6] = uint8_t(n >> 16), h[7] = uint8_t(n >> 8), h[8] = uint8_t(n);
  if (!payload.empty()) std::memcpy(h + kMuxHeader, payload.data(), payload.size());
  Status st = co_await writeFull(*conn_, frame_);
  if (frame_.capacity() > 2 * (kMuxHeader + kMuxWriteChunk)) frame_ = {};
  lock.Unlock();
  // A failed write may have left part of a frame on the carrier, and the peer could no longer find
  // the next header. So the session ends, not just this stream.
  if (!st.ok()) closeWithError(st.error());
  co_return st;
}

// Sends the reason, then a close for the same id. A peer running this code drops the stream at the
// reset and ignores the close, as the id is no longer in its map.
awaitable<void> Session::sendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  (void)co_await sendFrame(kMuxReset, id,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  (void)co_await sendFrame(kMuxClose, id, {});
}

// Picks the id and enters the stream under one lock, so two openers can't get the same number and
// no stream joins a closed session. Returns null once the session is closed.
std::shared_ptr<muxStream> Session::registerNew() {
  std::lock_guard lock(streamsMu_);
  if (closed_) return nullptr;
  auto s = std::make_shared<muxStream>(shared_from_this(), nextStreamID());
  streams_[s->id()] = s;
  return s;
}

// The open frame goes out on the session's strand, ahead of every frame the
// stream sends later: the strand runs tasks in the order they were posted,
// and the write lock is granted in the order it was asked for. So Dial does
// not wait for the write (a hop to the strand and back); a failed write ends
// the session, and with it the stream.
awaitable<void> sendOpen(std::shared_ptr<Session> self, std::shared_ptr<muxStream> s, std::vector<uint8_t> p) {
  Status st = co_await self->sendFrame(kMuxOpen, s->id(), p);
  if (!st.ok()) {
    s->closeNoSend(wrapf(st.error(), "mux open failed: {}", st.error()));
    self->unregister(s->id());
  }
}

// Returns before the open frame is written. The size is checked here because a failure inside the
// spawned task could no longer be returned to the caller.
awaitable<Result<StreamConnPtr>> Session::OpenStream(std::span<const uint8_t> payload) {
  if (payload.size() > kMuxMaxPayload) {
    Error e = errorf("mux payload too large: {}", payload.size());
    co_return wrapf(e, "mux open failed: {}", e);
  }
  std::shared_ptr<muxStream> s = registerNew();
  if (!s) co_return closeErr();
  // The payload is copied since the caller's view may be gone by the time the task runs.
  SpawnOn(ex_, sendOpen(shared_from_this(), s, std::vector<uint8_t>(payload.begin(), payload.end())),
          "sudoku mux open");
  co_return StreamConnPtr(s);
}

// acceptItems_ holds a permit per queued stream and acceptRoom_ one per free place, so taking a
// stream uses the first and gives back the second.
awaitable<Result<Session::Accepted>> Session::AcceptStream() {
  if (!server_) co_return errorf("accept is not supported on client sessions");
  if (auto st = co_await acceptItems_.Acquire(ctx_); !st.ok()) co_return closeErr();
  Accepted a;
  bool got = false;
  {
    std::lock_guard lock(acceptMu_);
    if (!acceptQ_.empty()) {
      a = std::move(acceptQ_.front());
      acceptQ_.pop_front();
      got = true;
    }
  }
  if (!got) co_return closeErr();  // dropped by the session's end
  acceptRoom_.Release();
  co_return a;
}

// Runs in its own task when the accept queue is full. If the session ends before there is room,
// the stream is closed and dropped here, as no accepter will get it.
awaitable<void> Session::deliverAccept(std::shared_ptr<muxStream> s, std::vector<uint8_t> payload) {
  if (auto st = co_await acceptRoom_.Acquire(ctx_); !st.ok()) {
    s->closeNoSend(ErrClosedPipe());
    unregister(s->id());
    co_return;
  }
  {
    std::lock_guard lock(acceptMu_);
    acceptQ_.push_back(Accepted{s, std::move(payload)});
  }
  acceptItems_.Release();
}

// Called by the reader task alone, so waiting here stops reading from the carrier, and that holds
// back the peer. A closed stream drops the data and still returns true.
awaitable<bool> Session::enqueue(std::shared_ptr<muxStream> s, std::vector<uint8_t> data) {
  for (;;) {
    uint64_t takenBefore;
    {
      std::lock_guard lock(s->mu_);
      if (s->closed_) co_return true;
      // Frames of the largest size, 262144 bytes, fit exactly 16 times into 4194304; a 17th waits.
      // One frame is far below the limit, so an empty stream can always take it.
      if (s->queuedBytes_ + data.size() <= kMuxStreamQueue) {
        s->queuedBytes_ += data.size();
        // The direct path is open only when nothing unread is left; otherwise this block would
        // overtake older bytes.
        if (s->readOff_ == s->readBuf_.size() && s->queue_.empty())
          s->readBuf_ = std::move(data), s->readOff_ = 0;
        else
          s->queue_.push_back(std::move(data));
        s->wakeReader();
        co_return true;
      }
      s->feederWaiting_ = true;
      // Remembered to tell a slow reader from a stalled one after a timeout.
      takenBefore = s->taken_;
    }
    auto [waitCtx, cancel] = Context::WithTimeout(ctx_, opts_.stallLimit);
    Status st = co_await s->roomSig_.Acquire(waitCtx);
    cancel(Error());
    if (st.ok()) continue;
    if (ctx_->Done()) co_return true;  // the session ended
    {
      std::lock_guard lock(s->mu_);
      // The reader may have taken bytes just as the timer ran out; that counts as progress, and a
      // new wait begins.
      if (s->taken_ != takenBefore || s->closed_) continue;
    }
    // Stalled: reset this stream alone and read on for the others.
    Error stalled = errorf("stream receive buffer full");
    // Closed before the reset is sent, so the local reader gets this error once it has read what
    // is already queued.
    s->closeNoSend(stalled);
    unregister(s->id());
    co_await sendReset(s->id(), stalled.Message());
    co_return false;
  }
}

namespace {
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Returns a view into the argument; the caller must copy it before the payload goes.
std::string_view trimReason(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// The only reader of the carrier after the start. It must take the full payload even for an
// unknown id, or the next header would be read from the middle of a frame.
awaitable<void> Session::readLoop() {
  uint8_t h[kMuxHeader];
  for (;;) {
    if (auto st = co_await net::ReadFull(*conn_, h); !st.ok()) {
      closeWithError(st.error());
      co_return;
    }
    uint8_t type = h[0];
    uint32_t id = be32(h + 1), len = be32(h + 5);
    // Checked before the buffer is made, since the 32-bit length field could otherwise ask for
    // nearly 4 GiB.
    if (len > kMuxMaxPayload) {
      closeWithError(errorf("invalid mux frame length: {}", len));
      co_return;
    }
    std::vector<uint8_t> payload(len);
    if (len)
      if (auto st = co_await net::ReadFull(*conn_, payload); !st.ok()) {
        closeWithError(st.error());
        co_return;
      }
    std::shared_ptr<muxStream> s;
    {
      std::lock_guard lock(streamsMu_);
      if (auto it = streams_.find(id); it != streams_.end()) s = it->second;
    }
    switch (type) {
      case kMuxOpen: {
        // Only the server side accepts streams; a client refuses the open and keeps the session
        // running.
        if (!server_) {
          co_await sendReset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          co_await sendReset(0, "invalid stream id");
          break;
        }
        if (s) {
          co_await sendReset(id, "stream already exists");
          break;
        }
        auto ns = std::make_shared<muxStream>(shared_from_this(), id);
        {
          std::lock_guard lock(streamsMu_);
          if (closed_) co_return;
          // Registered before it is handed over, so data frames right behind the open find the
          // stream and queue on it even if no one has accepted it yet.
          streams_[id] = ns;
        }
        // Room in the accept queue: hand it over here; else a task waits
        // for room, so the reader never does.
        if (acceptRoom_.TryAcquire()) {
          {
            std::lock_guard lock(acceptMu_);
            // Queued before the permit is released, so an accepter that wakes finds the entry.
            acceptQ_.push_back(Accepted{ns, std::move(payload)});
          }
          acceptItems_.Release();
        } else {
          Spawn(runDeliver(shared_from_this(), ns, std::move(payload)), "sudoku mux accept");
        }
        break;
      }
      case kMuxData:
        // Data for an id not in the map is dropped. This is normal after a local close, when the
        // peer's frames may still be under way.
        if (s && !payload.empty()) (void)co_await enqueue(s, std::move(payload));
        break;
      case kMuxClose:
        if (s) {
          // Bytes already queued stay readable; end of stream follows them.
          s->closeNoSend(ErrEof());
          unregister(id);
        }
        break;
      case kMuxReset:
        if (s) {
          auto reason = trimReason(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          s->closeNoSend(Error::New(reason.empty() ? "reset" : std::string(reason)));
          unregister(id);
        }
        break;
      default:
        closeWithError(errorf("unknown mux frame type: {}", type));
        co_return;
    }
    if (IsClosed()) co_return;
  }
}

awaitable<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(StreamConnPtr conn, SessionOptions opts) {
  if (!conn) co_return errorf("nil conn");
  // Must be complete before the session exists, as a mux frame sent ahead of it would reach the
  // peer where the start message belongs.
  if (auto st = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {}); !st.ok())
    co_return wrapf(st.error(), "write mux start failed: {}", st.error());
  auto s = NewClientSession(conn, opts);
  if (!s.ok()) co_return wrapf(s.error(), "start multiplex session failed: {}", s.error());
  co_return std::make_shared<MultiplexClient>(*s);
}

// Reads no start message itself. The caller must already have taken it off the connection, or its
// bytes would be parsed as a mux header.
Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(StreamConnPtr conn, SessionOptions opts) {
  if (!conn) return errorf("nil conn");
  auto s = NewServerSession(std::move(conn), opts);
  if (!s.ok()) return s.error();
  return std::make_shared<MultiplexServer>(*s);
}

// The encoded target travels as the payload of the open frame. No answer to an open is awaited, so
// a refusal by the peer shows up later, on the stream's Read or Write. ctx is looked at once,
// before opening, and doesn't govern the stream afterwards.
awaitable<Result<StreamConnPtr>> MultiplexClient::Dial(ContextPtr ctx, std::string target) {
  if (!sess_ || sess_->IsClosed()) co_return errorf("multiplex session is closed");
  if (trimSpace(target).empty()) co_return errorf("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr.ok()) co_return wrapf(addr.error(), "encode target address failed: {}", addr.error());
  if (ctx && ctx->Done()) co_return ctx->Err();
  co_return co_await sess_->OpenStream(*addr);
}

Error MultiplexClient::Close() {
  if (sess_) sess_->closeWithError(ErrClosedPipe());
  return Error();
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

awaitable<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return errorf("nil session");
  auto a = co_await sess_->AcceptStream();
  if (!a.ok()) co_return a.error();
  auto target = DecodeAddressBytes(a->payload);
  // A target that can't be decoded costs only its own stream: the peer gets a close frame, the
  // error is returned, and the session can go on accepting.
  if (!target.ok()) {
    (void)a->stream->Close();
    co_return target.error();
  }
  co_return Accepted{a->stream, std::move(*target)};
}

Error MultiplexServer::Close() {
  if (sess_) sess_->closeWithError(ErrClosedPipe());
  return Error();
}

}  // namespace krav::transport::sudoku
