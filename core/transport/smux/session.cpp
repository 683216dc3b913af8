/*
 * Multiplexes many streams over one carrier, speaking smux or yamux. One coroutine decodes
 * incoming frames into per-stream buffers, another drains a shared write queue, and stream
 * operations hop onto the session's strand to work on the same state without locks. An operation
 * that has to wait sleeps on a notifier and checks its conditions again once woken. The first
 * failure goes through end, which keeps the reason and wakes the sleepers. The session must
 * already be owned by a shared_ptr when start runs, which both factory functions see to.
 */
#include "transport/smux/session.hpp"

#include "net/conn/io.hpp"
#include "transport/common/notifier.hpp"
#include "transport/common/write_queue.hpp"
#include "transport/smux/frame.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace krav::transport::smux {

namespace {

// Payload per frame we send.
constexpr size_t kMaxSendFrame = 32 * 1024;
// Writes wait while this much is queued for the carrier.
constexpr size_t kOutHighWater = 1 << 20;
// smux has no windows: the reader stops taking frames while the streams
// hold this much unread.
constexpr size_t kSmuxBufferLimit = 4 << 20;

// Shared by the session's map and the MuxStream, so it outlives its removal from the map: a yamux
// stream that was reset and forgotten can still hand out its unread bytes. Its fields are used on
// the strand only.
struct StreamState {
  explicit StreamState(uint32_t i, Executor ex) : id(i), wake(std::move(ex)) {}
  uint32_t id;
  std::string in;  // unread data from inPos on
  size_t inPos = 0;
  bool remoteFin = false, reset = false, localFin = false, closed = false;
  uint32_t sendWindow = kYamuxInitialWindow;  // yamux
  uint32_t recvWindow = kYamuxInitialWindow;  // yamux: what the peer may still send
  uint32_t consumed = 0;                      // yamux: read since the last update
  bool synSent = false;                       // yamux: the first frame carries SYN
  // smux version 2
  uint32_t numWritten = 0, peerConsumed = 0, peerWindow = kSmuxInitialPeerWindow;
  uint32_t numRead = 0, incr = 0;
  Notifier wake;
  size_t unread() const { return in.size() - inPos; }
};

class SessionImpl;

// The handle given to callers. closed_ is atomic because Close and the destructor set it on
// whatever thread they run on; the StreamState itself is changed only by work sent to the strand.
class MuxStream final : public StreamConn, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(std::shared_ptr<SessionImpl> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~MuxStream() override;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;

  std::shared_ptr<SessionImpl> s_;
  std::shared_ptr<StreamState> st_;
  std::atomic<bool> closed_{false};
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(StreamConnPtr carrier, Protocol p, bool client, SmuxOptions o = {})
      : ex_(o.Strand ? *o.Strand : runtime::NewStrand()), carrier_(std::move(carrier)), protocol_(p), client_(client),
        nextId_(client ? 1 : 2), out_(ex_), accepted_(ex_), drained_(ex_), readerWake_(ex_), opts_(o),
        kaTimer_(ex_) {}

  // Kept apart from the constructor because shared_from_this needs an owning shared_ptr. Each loop
  // holds self, so the session lives at least until its loops have finished.
  void start() {
    auto self = shared_from_this();
    SpawnOn(ex_, readLoop(self), "mux read");
    SpawnOn(ex_, writeLoop(self), "mux write");
    if (protocol_ == Protocol::Smux && opts_.KeepAliveInterval.count() > 0) SpawnOn(ex_, keepAlive(self), "mux keep-alive");
  }

  static awaitable<void> keepAlive(std::shared_ptr<SessionImpl> self) {
    using Clock = std::chrono::steady_clock;
    // One timer serves two deadlines by sleeping until the nearer one. With an interval of 10 s
    // and a time-out of 30 s it wakes at about 10, 20 and 30 s, and the last wake both pings and
    // checks.
    auto nextPing = Clock::now() + self->opts_.KeepAliveInterval;
    auto nextCheck = Clock::now() + self->opts_.KeepAliveTimeout;
    while (!self->end_) {
      self->kaTimer_.expires_at(std::min(nextPing, nextCheck));
      auto [ec] = co_await self->kaTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      // end cancels the timer to cut the sleep short, so the wait's error code is ignored and end_
      // decides.
      if (self->end_) break;
      auto now = Clock::now();
      if (now >= nextPing) {
        self->sendSmux(SmuxCmd::Nop, 0, {});
        nextPing = now + self->opts_.KeepAliveInterval;
      }
      if (now >= nextCheck) {
        // A reader held back by full buffers has not seen frames for a
        // reason of ours.
        if (!self->dataReady_ && self->buffered() < self->opts_.MaxReceiveBuffer) {
          self->end(Error::New("smux: keep-alive timeout"));
          break;
        }
        // The flag covers one time-out period: readLoop sets it for each header it reads, and the
        // next check needs a fresh one.
        self->dataReady_ = false;
        nextCheck = now + self->opts_.KeepAliveTimeout;
      }
    }
  }

  awaitable<Result<StreamConnPtr>> Open() override {
    // The coroutine takes self by value, so its frame keeps the session alive while it is
    // suspended. The caller resumes on its own executor after the work on the strand is done.
    auto op = openOn(shared_from_this());
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  awaitable<Result<StreamConnPtr>> Accept() override {
    auto op = acceptOn(shared_from_this());
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  // These two read atomic copies, since streams_ and end_ may only be touched on the strand and
  // callers can ask from elsewhere.
  size_t NumStreams() const override { return numStreams_.load(); }
  bool Closed() const override { return closed_.load(); }
  awaitable<Error> Wait() override {
    auto op = waitOn(shared_from_this());
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  Error Close() override {
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->end(Error::New("mux: session closed")); });
    return Error();
  }
  StreamConnPtr Carrier() const override { return carrier_; }

  static awaitable<Result<StreamConnPtr>> openOn(std::shared_ptr<SessionImpl> self) {
    if (self->end_) co_return self->end_;
    // Ids go up in steps of two, from 1 on the client and 2 on the server, so the two ends never
    // pick the same one. The sum wraps when ids run out: 0xFFFFFFFF + 2 gives 1, which is less
    // than id.
    uint32_t id = self->nextId_;
    self->nextId_ += 2;
    if (self->nextId_ < id) co_return Error::New("mux: stream ids exhausted");
    auto st = std::make_shared<StreamState>(id, self->ex_);
    self->streams_[id] = st;
    self->numStreams_.store(self->streams_.size());
    if (self->protocol_ == Protocol::Smux) {
      self->sendSmux(SmuxCmd::Syn, id, {});
    } else {
      // The window update opens the stream at once; data may follow.
      self->sendYamux(YamuxType::WindowUpdate, kYamuxSyn, id, 0, {});
      st->synSent = true;
    }
    co_return StreamConnPtr(std::make_shared<MuxStream>(self, st));
  }

  static awaitable<Result<StreamConnPtr>> acceptOn(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      // Pending streams come before the end check, so those the peer opened before the session
      // ended are still handed out, oldest first.
      if (!self->pending_.empty()) {
        auto st = self->pending_.front();
        self->pending_.erase(self->pending_.begin());
        co_return StreamConnPtr(std::make_shared<MuxStream>(self, st));
      }
      if (self->end_) co_return self->end_;
      co_await self->accepted_.Wait();
    }
  }

  // Shares accepted_ with acceptOn. A newly opened stream wakes this too, hence the loop on end_.
  static awaitable<Error> waitOn(std::shared_ptr<SessionImpl> self) {
    while (!self->end_) co_await self->accepted_.Wait();
    co_return self->end_;
  }

  void end(Error err) {
    // The first reason wins. Later calls, such as the read error that may follow closing the
    // carrier, change nothing.
    if (end_) return;
    // Set before any notification, because the woken coroutines look at end_ to decide whether to
    // stop or to sleep again.
    end_ = std::move(err);
    closed_.store(true);
    kaTimer_.cancel();
    (void)carrier_->Close();
    for (auto& [id, st] : streams_) st->wake.Notify();
    accepted_.Notify();
    drained_.Notify();
    out_.Stop();
    readerWake_.Notify();
  }

  void queue(std::span<const uint8_t> header, std::span<const uint8_t> payload) { out_.Push(header, payload); }
  void sendSmux(SmuxCmd cmd, uint32_t id, std::span<const uint8_t> payload) {
    // The length field has 16 bits, so a payload may be at most 65535 bytes; 65536 would be
    // announced as 0 and the peer would lose its place in the carrier.
    auto h = EncodeSmux({opts_.Version, cmd, uint16_t(payload.size()), id});
    queue(h, payload);
  }
  // length is separate from the payload because only Data frames use it as a byte count. In a
  // window update it is the added credit, and in a ping the value to echo.
  void sendYamux(YamuxType type, uint16_t flags, uint32_t id, uint32_t length, std::span<const uint8_t> payload) {
    auto h = EncodeYamux({kYamuxVersion, type, flags, id, length});
    queue(h, payload);
  }

  void forget(uint32_t id) {
    streams_.erase(id);
    // Every change to the size of streams_ has to be followed by this store, or NumStreams reports
    // an old count.
    numStreams_.store(streams_.size());
  }

  // A stream the peer opened, within the bound.
  std::shared_ptr<StreamState> peerOpened(uint32_t id) {
    // Returns null for an id already in use, and also after ending the session for a peer that
    // broke a rule. Callers tell the two apart by end_.
    if (streams_.count(id)) return nullptr;
    if (client_) {
      end(Error::New("mux: the server opened a stream"));
      return nullptr;
    }
    // The count takes in streams opened from this end as well, as both kinds share the map.
    if (streams_.size() >= kMaxPeerStreams) {
      end(errorf("mux: the peer opened more than {} streams", kMaxPeerStreams));
      return nullptr;
    }
    auto st = std::make_shared<StreamState>(id, ex_);
    streams_[id] = st;
    numStreams_.store(streams_.size());
    pending_.push_back(st);
    accepted_.Notify();
    return st;
  }

  // Reads into scratch first: a stream may read `into` while this waits.
  awaitable<Status> readPayload(std::string& into, size_t n) {
    scratch_.resize(n);
    auto r = co_await net::ReadFull(*carrier_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(scratch_.data()), n));
    if (!r.ok()) co_return r;
    // Appending happens after the wait, in one step on the strand, so a reader never sees a
    // half-filled payload. When discard passes scratch_ itself, the bytes are simply left to be
    // overwritten.
    if (&into != &scratch_) into.append(scratch_);
    co_return r;
  }

  awaitable<Status> discard(size_t n) { co_return co_await readPayload(scratch_, n); }

  size_t buffered() const {
    size_t n = 0;
    for (const auto& [id, st] : streams_) n += st->unread();
    return n;
  }

  awaitable<Status> smuxFrame(std::span<const uint8_t> hb) {
    auto h = DecodeSmux(hb, opts_.Version);
    if (!h.ok()) co_return h.error();
    auto it = streams_.find(h->Stream);
    // Holding a shared_ptr across the waits below matters: the stream can be closed and erased
    // from the map while its payload is still arriving.
    std::shared_ptr<StreamState> st = it == streams_.end() ? nullptr : it->second;
    switch (h->Cmd) {
      case SmuxCmd::Syn:
        // A repeated SYN for a known stream is ignored. If peerOpened ends the session, this still
        // returns success and readLoop stops at its own end_ check.
        if (!st) peerOpened(h->Stream);
        break;
      case SmuxCmd::Fin:
        if (st) {
          // The stream stays in the map, since this end may go on writing; closeOnStrand removes
          // it.
          st->remoteFin = true;
          st->wake.Notify();
        }
        break;
      case SmuxCmd::Psh:
        if (st && !st->closed) {
          if (auto r = co_await readPayload(st->in, h->Length); !r.ok()) co_return r;
          st->wake.Notify();
        } else if (auto r = co_await discard(h->Length); !r.ok()) {
          co_return r;
        }
        break;
      case SmuxCmd::Nop:
        break;
      case SmuxCmd::Upd: {
        uint8_t u[kSmuxUpdSize];
        if (auto r = co_await net::ReadFull(*carrier_, u); !r.ok()) co_return r;
        if (st) {
          // Both fields are little-endian: the bytes 00 00 01 00 make 65536. The first is the
          // peer's running total of bytes read, not an increment, so it replaces the old value.
          st->peerConsumed = uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
          st->peerWindow = uint32_t(u[4]) | uint32_t(u[5]) << 8 | uint32_t(u[6]) << 16 | uint32_t(u[7]) << 24;
          st->wake.Notify();
        }
        break;
      }
    }
    co_return Status();
  }

  awaitable<Status> yamuxFrame(std::span<const uint8_t> hb) {
    auto h = DecodeYamux(hb);
    if (!h.ok()) co_return h.error();
    if (h->Type == YamuxType::Ping) {
      if (h->Flags & kYamuxSyn) sendYamux(YamuxType::Ping, kYamuxAck, 0, h->Length, {});
      co_return Status();
    }
    if (h->Type == YamuxType::GoAway) co_return errorf("yamux: the peer went away (code {})", h->Length);
    auto it = streams_.find(h->Stream);
    std::shared_ptr<StreamState> st = it == streams_.end() ? nullptr : it->second;
    if ((h->Flags & kYamuxSyn) && !st) {
      st = peerOpened(h->Stream);
      if (end_) co_return end_;
      // Acknowledges the new stream with a window update that adds no credit. Any data in the same
      // frame is handled below.
      if (st) sendYamux(YamuxType::WindowUpdate, kYamuxAck, h->Stream, 0, {});
    }
    if (h->Type == YamuxType::WindowUpdate) {
      if (st) {
        // Added in 64 bits and then capped. In 32 bits a window of 10 plus 0xFFFFFFFF would wrap
        // round to 9.
        uint64_t w = uint64_t(st->sendWindow) + h->Length;
        st->sendWindow = uint32_t(std::min<uint64_t>(w, kYamuxMaxWindow));
      }
    } else if (h->Length > 0) {
      if (!st || st->closed) {
        if (auto r = co_await discard(h->Length); !r.ok()) co_return r;
      } else {
        if (h->Length > st->recvWindow)
          co_return errorf("yamux: stream {} sent {} bytes past its window of {}", h->Stream, h->Length,
                           st->recvWindow);
        // The window is charged before the payload is read and given back by streamRead. This
        // bounds the unread data per stream, which is why readLoop holds back frames for smux
        // only.
        st->recvWindow -= h->Length;
        if (auto r = co_await readPayload(st->in, h->Length); !r.ok()) co_return r;
      }
    }
    if (st) {
      // Flags are applied after the payload, so data that travels with a FIN or RST is in the
      // buffer before the stream is marked as finished.
      if (h->Flags & kYamuxFin) st->remoteFin = true;
      if (h->Flags & kYamuxRst) st->reset = true;
      st->wake.Notify();
      // A yamux stream leaves the map on a reset or once both ends are finished. If the peer
      // finishes first, closeOnStrand does the removal instead.
      if (st->reset || (st->remoteFin && st->closed)) forget(st->id);
    }
    co_return Status();
  }

  static awaitable<void> readLoop(std::shared_ptr<SessionImpl> self) {
    std::vector<uint8_t> hb(self->protocol_ == Protocol::Smux ? kSmuxHeaderSize : kYamuxHeaderSize);
    for (;;) {
      // The limit is checked between frames, so the total can pass it by up to one payload. A
      // read, a closed stream or the session's end wakes the loop.
      if (self->protocol_ == Protocol::Smux)
        while (!self->end_ && self->buffered() >= self->opts_.MaxReceiveBuffer) co_await self->readerWake_.Wait();
      if (self->end_) break;
      auto r = co_await net::ReadFull(*self->carrier_, hb);
      if (!r.ok()) {
        self->end(r.error());
        break;
      }
      self->dataReady_ = true;
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Status st;
      if (self->protocol_ == Protocol::Smux)
        st = co_await self->smuxFrame(hb);
      else
        st = co_await self->yamuxFrame(hb);
      if (!st.ok()) {
        self->end(st.error());
        break;
      }
    }
  }

  static awaitable<void> writeLoop(std::shared_ptr<SessionImpl> self) {
    // Named first: g++ 12 destroys lambdas written inside co_await twice.
    std::function<void()> written = [self] { self->drained_.Notify(); };
    // A carrier write error ends the whole session, because no stream can go on without the
    // carrier.
    std::function<void(Error)> failed = [self](Error e) { self->end(std::move(e)); };
    co_await self->out_.Run(*self->carrier_, std::move(written), std::move(failed));
  }

  // Must stay the first member: the queue, the notifiers and the timer are built from it, and
  // members are initialised in declaration order.
  Executor ex_;
  StreamConnPtr carrier_;
  Protocol protocol_;
  bool client_;
  uint32_t nextId_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> pending_;
  WriteQueue out_;
  std::string scratch_;  // the reader's
  Notifier accepted_, drained_, readerWake_;
  Error end_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> numStreams_{0};
  SmuxOptions opts_;
  asio::steady_timer kaTimer_;
  bool dataReady_ = false;
};

awaitable<Result<size_t>> streamRead(std::shared_ptr<MuxStream> c, std::span<uint8_t> b) {
  SessionImpl& s = *c->s_;
  StreamState& st = *c->st_;
  if (b.empty()) co_return size_t(0);
  for (;;) {
    // Buffered data comes before every end condition below, so bytes received ahead of a FIN, a
    // reset or the session's end are still delivered.
    if (st.unread() > 0) {
      size_t n = std::min(b.size(), st.unread());
      std::memcpy(b.data(), st.in.data() + st.inPos, n);
      st.inPos += n;
      // Only inPos moves on a partial read. The string is emptied once all of it was read, which
      // avoids shifting the rest on each call.
      if (st.inPos == st.in.size()) {
        st.in.clear();
        st.inPos = 0;
      }
      if (s.protocol_ == Protocol::Smux) {
        // This read lowered the buffered total, so a reader held at its limit may go on.
        s.readerWake_.Notify();
        if (s.opts_.Version >= kSmuxVersion2) {
          st.numRead += uint32_t(n);
          st.incr += uint32_t(n);
          // The first read and every half buffer tell the peer.
          if (st.incr >= s.opts_.MaxStreamBuffer / 2 || st.numRead == uint32_t(n)) {
            // Sends the total read and the window size, both little-endian. With a 65536 buffer, a
            // first read of 100 bytes reports 100 at once, and the next update follows after
            // another 32768 bytes.
            uint8_t u[kSmuxUpdSize];
            uint32_t w = uint32_t(s.opts_.MaxStreamBuffer);
            for (int i = 0; i < 4; i++) {
              u[i] = uint8_t(st.numRead >> (8 * i));
              u[4 + i] = uint8_t(w >> (8 * i));
            }
            s.sendSmux(SmuxCmd::Upd, st.id, u);
            st.incr = 0;
          }
        }
      } else {
        st.consumed += uint32_t(n);
        // Give the window back once half of it was read.
        if (st.consumed >= kYamuxInitialWindow / 2 && !st.reset) {
          // Raised by exactly what the update grants the peer. If the two differed, yamuxFrame
          // would reject data the peer was allowed to send, or accept more than it was granted.
          st.recvWindow += st.consumed;
          s.sendYamux(YamuxType::WindowUpdate, 0, st.id, st.consumed, {});
          st.consumed = 0;
        }
      }
      co_return n;
    }
    if (c->closed_.load()) co_return ErrClosed();
    if (st.reset) co_return Error::New("mux: stream reset by the peer");
    if (st.remoteFin) co_return ErrEof();
    if (s.end_) co_return s.end_;
    co_await st.wake.Wait();
  }
}

awaitable<Result<size_t>> streamWrite(std::shared_ptr<MuxStream> c, std::span<const uint8_t> b) {
  SessionImpl& s = *c->s_;
  StreamState& st = *c->st_;
  size_t done = 0;
  while (done < b.size()) {
    // Checked again on every turn, since any wait below may end because the stream or session did.
    // An error replaces the count, so bytes already queued by this call are not reported.
    if (c->closed_.load() || st.localFin) co_return ErrClosed();
    if (st.reset) co_return Error::New("mux: stream reset by the peer");
    if (s.end_) co_return s.end_;
    if (s.out_.Size() >= kOutHighWater) {
      co_await s.drained_.Wait();
      continue;
    }
    size_t n = std::min(s.protocol_ == Protocol::Smux ? s.opts_.MaxFrameSize : kMaxSendFrame, b.size() - done);
    if (s.protocol_ == Protocol::Smux) {
      if (s.opts_.Version >= kSmuxVersion2) {
        // Unsigned subtraction copes with counters that have wrapped: 5 written and 0xFFFFFFFB
        // consumed leaves 10 in flight.
        int32_t inflight = int32_t(st.numWritten - st.peerConsumed);
        if (inflight < 0) co_return Error::New("smux: peer consumed more than sent");
        // With a window of 65536, 100000 written and 60000 consumed, 40000 bytes are in flight and
        // 25536 may still go, which then cuts a 32768-byte frame down to 25536.
        int32_t win = int32_t(st.peerWindow) - inflight;
        if (win <= 0) {
          // No window will open once the peer finished.
          if (st.remoteFin) co_return ErrEof();
          co_await st.wake.Wait();
          continue;
        }
        n = std::min<size_t>(n, size_t(win));
        st.numWritten += uint32_t(n);
      }
      s.sendSmux(SmuxCmd::Psh, st.id, b.subspan(done, n));
    } else {
      if (st.sendWindow == 0) {
        co_await st.wake.Wait();
        continue;
      }
      n = std::min<size_t>(n, st.sendWindow);
      // There is no co_await between the test for zero and this line, so two writers on one stream
      // cannot spend the same credit.
      st.sendWindow -= uint32_t(n);
      s.sendYamux(YamuxType::Data, 0, st.id, uint32_t(n), b.subspan(done, n));
    }
    done += n;
  }
  co_return done;
}

void sendFin(SessionImpl& s, StreamState& st) {
  // Runs for both CloseWrite and a full close, so localFin keeps the FIN to one. It also makes
  // later writes fail while reads continue.
  if (st.localFin || s.end_) return;
  st.localFin = true;
  if (s.protocol_ == Protocol::Smux)
    s.sendSmux(SmuxCmd::Fin, st.id, {});
  else
    s.sendYamux(YamuxType::WindowUpdate, kYamuxFin, st.id, 0, {});
}

void closeOnStrand(std::shared_ptr<SessionImpl> s, std::shared_ptr<StreamState> st) {
  if (st->closed) return;
  st->closed = true;
  sendFin(*s, *st);
  // Dropping the unread bytes lowers the total that holds back the smux reader, hence the
  // readerWake_ notification at the end.
  st->in.clear();
  st->inPos = 0;
  // smux has no way to tell the stream is done on both sides: forget it
  // now, late frames for it are dropped. yamux waits for the peer's FIN.
  if (s->protocol_ == Protocol::Smux || st->remoteFin || st->reset) s->forget(st->id);
  st->wake.Notify();
  s->readerWake_.Notify();
}

MuxStream::~MuxStream() {
  // The exchange lets just one of Close and the destructor post the work. The lambda holds copies
  // of the session and state, as the MuxStream is gone by the time it runs.
  if (closed_.exchange(true)) return;
  auto s = s_;
  auto st = st_;
  asio::post(s->ex_, [s, st] { closeOnStrand(s, st); });
}

awaitable<Result<size_t>> MuxStream::Read(std::span<uint8_t> b) {
  // shared_from_this keeps the stream from being destroyed during the operation. The buffer behind
  // b is the caller's and must stay valid until the await returns.
  auto op = streamRead(shared_from_this(), b);
  co_return co_await asio::co_spawn(s_->ex_, std::move(op), asio::use_awaitable);
}

awaitable<Result<size_t>> MuxStream::Write(std::span<const uint8_t> b) {
  auto op = streamWrite(shared_from_this(), b);
  co_return co_await asio::co_spawn(s_->ex_, std::move(op), asio::use_awaitable);
}

Error MuxStream::CloseWrite() {
  auto s = s_;
  auto st = st_;
  // Only posts the work, so the call returns before the FIN is queued.
  asio::post(s->ex_, [s, st] { sendFin(*s, *st); });
  return Error();
}

Error MuxStream::Close() {
  if (closed_.exchange(true)) return Error();
  auto s = s_;
  auto st = st_;
  asio::post(s->ex_, [s, st] { closeOnStrand(s, st); });
  return Error();
}

// Safe off the strand as far as the pointer goes: carrier_ is set in the constructor and never
// replaced.
AddrPtr MuxStream::LocalAddr() const { return s_->carrier_->LocalAddr(); }
AddrPtr MuxStream::RemoteAddr() const { return s_->carrier_->RemoteAddr(); }

}  // namespace

SessionPtr NewSession(StreamConnPtr carrier, Protocol protocol, bool client) {
  // The protocol must be Smux or Yamux, because the session's branches test for Smux and treat
  // anything else as yamux. smux runs here as version 1 with no keep-alive.
  SmuxOptions o;
  o.MaxFrameSize = kMaxSendFrame;
  o.MaxReceiveBuffer = kSmuxBufferLimit;
  auto s = std::make_shared<SessionImpl>(std::move(carrier), protocol, client, o);
  s->start();
  return s;
}

Error VerifySmuxOptions(const SmuxOptions& o) {
  // Reports the first rule that fails. The session constructors take the options as given, so a
  // caller that wants these limits checks them beforehand.
  if (o.Version != 1 && o.Version != 2) return Error::New("unsupported protocol version");
  if (o.KeepAliveInterval.count() > 0 && o.KeepAliveTimeout < o.KeepAliveInterval)
    return Error::New("keep-alive timeout must be larger than keep-alive interval");
  if (o.MaxFrameSize == 0) return Error::New("max frame size must be positive");
  // The frame header's length field has 16 bits; sendSmux narrows the size to fit it.
  if (o.MaxFrameSize > 65535) return Error::New("max frame size must not be larger than 65535");
  if (o.MaxReceiveBuffer == 0) return Error::New("max receive buffer must be positive");
  if (o.MaxStreamBuffer == 0) return Error::New("max stream buffer must be positive");
  if (o.MaxStreamBuffer > o.MaxReceiveBuffer) return Error::New("max stream buffer must not be larger than max receive buffer");
  // The largest int32_t: streamWrite does its window arithmetic in signed 32 bits.
  if (o.MaxStreamBuffer > 2147483647) return Error::New("max stream buffer cannot be larger than 2147483647");
  return Error();
}

SessionPtr NewSmuxSession(StreamConnPtr carrier, const SmuxOptions& options, bool client) {
  auto s = std::make_shared<SessionImpl>(std::move(carrier), Protocol::Smux, client, options);
  s->start();
  return s;
}

}  // namespace krav::transport::smux
