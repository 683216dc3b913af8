#include "transport/h2/h2.hpp"

#include "common/alarm.hpp"
#include "common/buf/buffer.hpp"
#include "common/defer.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "net/socket/tcp_conn.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace krav::transport::h2 {

namespace {

// Per-stream and per-connection receive windows: large enough for a fast
// link, small enough that a stalled reader bounds what is held for it.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// Consumed bytes after which a reader lets the window updates go out.
constexpr size_t kConsumeFlush = 64 << 10;
// What one flush gathers at most before it writes (one write of the
// connection per flush otherwise).
constexpr size_t kFlushBytes = 256 << 10;
// A stream's handed-over bytes not yet framed: a writer finding this much
// queued waits for the flushes (and the peer's window) first. As large as
// a flush, so a writer that keeps writing fills whole flushes.
constexpr size_t kSendQueueBytes = 256 << 10;
// Writes up to this size are copied and return at once; larger ones lend
// their buffer until their piece went out (they fill flushes on their own).
constexpr size_t kCopyWriteBytes = 32 << 10;
// The largest DATA frame we send (when the peer takes it), and the largest
// we take.
constexpr size_t kMaxDataFrame = 64 << 10;
// The session's read buffer: several TLS records per read.
constexpr size_t kReadBytes = 64 << 10;

// A wake-up for the one task that waits on it; a wake without a waiter is
// kept for the next wait, which then looks again.
struct Notify {
  AsyncSemaphore sem{0};
  void Wake() {
    if (sem.Available() == 0) sem.Release();
  }
  // ErrCanceled() when the waiting task is cancelled.
  awaitable<Status> Wait() { return sem.Acquire(); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The TCP socket at the bottom of conn's layers (its io_context completes
// the connection's I/O); null for other streams.
std::shared_ptr<net::socket::TcpConn> h2SocketOf(const StreamConnPtr& conn) {
  StreamConnPtr c = conn;
  for (int depth = 0; c && depth < 16; ++depth) {
    if (auto tcp = std::dynamic_pointer_cast<net::socket::TcpConn>(c)) return tcp;
    c = c->Upstream();
  }
  return nullptr;
}

const Error& errStreamClosed() {
  static const Error& e = *new Error(Error::New("http2: stream closed", ErrorKind::Closed));
  return e;
}

}  // namespace

std::string Get(const Headers& h, std::string_view name) {
  for (const auto& f : h)
    if (f.name == name) return f.value;
  return "";
}

struct StreamState {
  int32_t id = -1;
  Headers request;   // the server's view of the request head
  Headers response;  // the client's view of the response head
  bool headDone = false;
  std::string recv;
  size_t recvOff = 0;
  bool recvEOF = false;
  size_t consumed = 0;  // taken by the reader, not yet flushed as window updates
  // Once passed, a read that finds nothing fails with ErrTimeout(); the
  // stream goes on (a caller cuts a wait short that way). Zero: none.
  TimePoint readDeadline{};
  // What writers handed over and no DATA frame carried yet, in order:
  // copies of small writes, buffers given by WriteBuffer, and what a large
  // write that gave up had not sent.
  std::deque<buf::Buffer> sendQ;
  size_t queued = 0;  // bytes in sendQ
  // The piece of a large Write under way, after sendQ: the writer's own
  // buffer, which it keeps until the piece went out or the write gave up.
  std::span<const uint8_t> lent;
  size_t lentOff = 0;
  // A writer waits for room in sendQ or for its lent piece to go.
  bool writerWaits = false;
  // Once passed, a write that would wait fails with ErrTimeout(). Zero: none.
  TimePoint writeDeadline{};
  AsyncSemaphore writeTurn{1};  // writers of the stream, one at a time
  // A writer's flush is queued (shared with the queued task, which may
  // outlive the stream).
  std::shared_ptr<std::atomic<bool>> kickQueued = std::make_shared<std::atomic<bool>>(false);
  bool sendEOF = false;
  bool deferred = false;
  bool responded = false;
  bool localClosed = false;
  bool gone = false;  // closed at the HTTP/2 layer
  std::vector<std::function<void()>> onGone;  // run once when gone is set
  Error err;
  Headers trailers;
  Notify readSig, writeSig;

  // Handed over, not yet framed.
  size_t pending() const { return queued + (lent.size() - lentOff); }
  // The stream is gone: what waits to be framed never will be.
  void dropQueued() {
    sendQ.clear();
    queued = 0;
  }
};

struct Session::Impl {
  nghttp2_session* s = nullptr;
  mutable std::mutex mu;
  bool server = false;
  SessionOptions opt;
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::shared_ptr<StreamState>> incoming;  // server: requests to hand out
  std::function<awaitable<void>(StreamPtr)> handler;
  AsyncMutex writeMu;
  std::vector<uint8_t> out;  // what a flush gathers; under writeMu
  // The session's strand: reads, frame handling, queued flushes, request
  // handlers and pings run on it. Under exMu once the session runs: a
  // client that follows its opener moves it (moves counts the moves).
  mutable std::mutex exMu;
  Executor ex;
  std::atomic<uint64_t> moves{0};
  // The client's TCP socket below the connection; null for other streams.
  std::shared_ptr<net::socket::TcpConn> tcp;
  std::shared_ptr<std::atomic<bool>> kickQueued = std::make_shared<std::atomic<bool>>(false);
  bool dead = false;
  bool goaway = false;
  Error err;
  std::atomic<int64_t> lastRecv{0};
  Session* owner = nullptr;

  ~Impl() {
    if (s) nghttp2_session_del(s);
  }

  StreamState* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Under mu.
  void killLocked(Error reason) {
    if (dead) return;
    dead = true;
    err = reason ? reason : Error::New("http2: connection closed", ErrorKind::Closed);
    for (auto& [id, st] : streams) {
      if (!st->err) st->err = err;
      st->gone = true;
      st->dropQueued();
      st->readSig.Wake();
      st->writeSig.Wake();
      for (auto& f : std::exchange(st->onGone, {})) f();
    }
  }

  static ssize_t readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = static_cast<StreamState*>(source->ptr);
    size_t avail = st->pending();
    if (avail == 0) {
      if (!st->sendEOF) {
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->trailers.empty()) {
        std::vector<nghttp2_nv> nv;
        for (auto& h : st->trailers)
          nv.push_back({reinterpret_cast<uint8_t*>(h.name.data()), reinterpret_cast<uint8_t*>(h.value.data()),
                        h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
        if (nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return 0;
    }
    (void)self;
    (void)buf;
    // The bytes go from the writer's buffer straight into the flush's
    // gathered output (sendData), not through nghttp2's frame buffer.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return ssize_t(std::min(avail, length));
  }

  // DATA frames as large as the windows and the peer's frame limit allow
  // (nghttp2 stops at 16 KiB otherwise).
  static ssize_t readLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow, int32_t streamWindow,
                            uint32_t peerMaxFrame, void*) {
    ssize_t n = std::min<ssize_t>({ssize_t(sessionWindow), ssize_t(streamWindow), ssize_t(peerMaxFrame),
                                   ssize_t(kMaxDataFrame)});
    return std::max<ssize_t>(n, 1);
  }

  // A DATA frame of readBody's: its head, then the handed-over bytes,
  // appended to the flush's output within the same mem_send.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = static_cast<StreamState*>(source->ptr);
    if (length > st->pending()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& out = self->out;
    out.insert(out.end(), framehd, framehd + 9);
    size_t pad = frame->data.padlen;
    if (pad > 0) out.push_back(uint8_t(pad - 1));
    size_t left = length;
    while (left > 0 && !st->sendQ.empty()) {
      buf::Buffer& front = st->sendQ.front();
      auto bytes = front.Bytes();
      size_t k = std::min(left, bytes.size());
      out.insert(out.end(), bytes.data(), bytes.data() + k);
      left -= k;
      st->queued -= k;
      if (k == bytes.size())
        st->sendQ.pop_front();
      else
        front.Advance(k);
    }
    if (left > 0) {
      const uint8_t* from = st->lent.data() + st->lentOff;
      out.insert(out.end(), from, from + left);
      st->lentOff += left;
      if (st->lentOff == st->lent.size()) {
        st->lent = {};
        st->lentOff = 0;
      }
    }
    if (pad > 1) out.insert(out.end(), pad - 1, uint8_t(0));
    // A waiting writer goes on once its piece went and there is room.
    if (st->writerWaits && st->lent.empty() && st->queued < kSendQueueBytes) {
      st->writerWaits = false;
      st->writeSig.Wake();
    }
    return out.size() >= kFlushBytes ? NGHTTP2_ERR_PAUSE : 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->server && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<StreamState>();
      st->id = frame->hd.stream_id;
      self->streams[st->id] = st;
      self->owner->active_.fetch_add(1);
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = self->find(frame->hd.stream_id);
    if (!st || st->headDone) return 0;  // trailers are not looked at
    Headers& into = self->server ? st->request : st->response;
    into.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                    std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway = true;
      return 0;
    }
    StreamState* st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headDone) {
      Headers& h = self->server ? st->request : st->response;
      std::string status = Get(h, ":status");
      if (!self->server && status.size() == 3 && status[0] == '1') {
        h.clear();  // an informational head; the real one follows
      } else {
        st->headDone = true;
        if (self->server) {
          auto it = self->streams.find(st->id);
          if (it != self->streams.end()) self->incoming.push_back(it->second);
        }
      }
      st->readSig.Wake();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->recvEOF = true;
      st->readSig.Wake();
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    StreamState* st = self->find(id);
    if (!st || st->localClosed) {
      // Nobody reads it: the window opens again at once.
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    if (st->recvOff > 0 && st->recvOff == st->recv.size()) {
      st->recv.clear();
      st->recvOff = 0;
    }
    // A reader waits only on an empty buffer: later chunks need no wake.
    bool wasEmpty = st->recvOff == st->recv.size();
    st->recv.append(reinterpret_cast<const char*>(data), len);
    if (wasEmpty) st->readSig.Wake();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    auto st = it->second;
    st->gone = true;
    st->dropQueued();
    if (code != NGHTTP2_NO_ERROR && !st->recvEOF && !st->err)
      st->err = errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
    if (!st->recvEOF && !st->err) st->err = errStreamClosed();
    st->readSig.Wake();
    st->writeSig.Wake();
    for (auto& f : std::exchange(st->onGone, {})) f();
    self->streams.erase(it);
    self->owner->active_.fetch_sub(1);
    return 0;
  }
};

Session::Session(StreamConnPtr conn, bool server, SessionOptions options)
    : conn_(std::move(conn)), impl_(std::make_unique<Impl>()) {
  impl_->server = server;
  impl_->opt = options;
  impl_->owner = this;
}

Session::~Session() = default;

Status Session::start() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Impl::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, &Impl::sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cb, &Impl::readLength);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = impl_->server ? nghttp2_session_server_new2(&impl_->s, cb, impl_.get(), opt)
                         : nghttp2_session_client_new2(&impl_->s, cb, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return errorf("http2: {}", nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, uint32_t(kMaxDataFrame)},
  };
  nghttp2_submit_settings(impl_->s, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(impl_->s, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  impl_->lastRecv.store(Clock::now().time_since_epoch().count());
  return Status();
}

Result<SessionPtr> Session::Client(StreamConnPtr conn, SessionOptions options) {
  SessionPtr s(new Session(std::move(conn), false, options));
  if (auto st = s->start(); !st.ok()) return st.error();
  // The session lives on its connection's lane (the one the caller is on
  // when the stream below is not a socket), so a frame read, handled and
  // answered never changes threads.
  s->impl_->tcp = h2SocketOf(s->conn_);
  asio::io_context* ctx = s->impl_->tcp ? &s->impl_->tcp->Context() : nullptr;
  if (!ctx && runtime::OnLane()) ctx = &runtime::LocalContext();
  s->impl_->ex = ctx ? Executor(asio::make_strand(*ctx)) : runtime::NewStrand();
  // The loops get their references now, not when they first run: the
  // caller may drop the session before then.
  SpawnOn(s->impl_->ex, s->readLoop(s, 0), "http2 client");
  s->kick();
  if (options.PingInterval.count() > 0) SpawnOn(s->impl_->ex, s->pingLoop(s), "http2 ping");
  return s;
}

int Session::Lane() const {
  if (!impl_->tcp) return -1;
  const asio::io_context* ctx = &impl_->tcp->Context();
  for (unsigned i = 0; i < runtime::LaneCount(); ++i)
    if (&runtime::LaneContext(i) == ctx) return int(i);
  return -1;
}

Executor Session::strand() const {
  std::lock_guard l(impl_->exMu);
  return impl_->ex;
}

void Session::followLocked() {
  auto& impl = *impl_;
  // Only an idle session moves: with streams of several lanes it stays
  // where it is, as it would without following.
  if (!impl.opt.FollowOpener || impl.server || !impl.tcp || !impl.streams.empty() || !runtime::OnLane()) return;
  asio::io_context& here = runtime::LocalContext();
  if (&impl.tcp->Context() == &here) return;
  // The socket goes at once: a wait of the read loop pending meanwhile
  // waits again here, and the loop itself moves after its next read.
  if (impl.tcp->MoveTo(here)) return;
  std::lock_guard l(impl.exMu);
  impl.ex = asio::make_strand(here);
  impl.moves.fetch_add(1);
}

bool Session::Usable() const {
  std::lock_guard l(impl_->mu);
  return !impl_->dead && !impl_->goaway;
}

Error Session::Err() const {
  std::lock_guard l(impl_->mu);
  return impl_->err;
}

void Session::Close(Error reason) {
  {
    std::lock_guard l(impl_->mu);
    impl_->killLocked(reason);
  }
  (void)conn_->Close();
}

void Session::kick() { (void)kickOn(strand(), impl_->kickQueued); }

bool Session::kickOn(const Executor& ex, const std::shared_ptr<std::atomic<bool>>& queued) {
  // One queued flush takes everything submitted until it runs. Each writer
  // has a flag of its own: a flush stuck on one writer's strand holds up
  // no other.
  if (queued->exchange(true)) return false;
  auto self = shared_from_this();
  SpawnOn(
      ex,
      [](SessionPtr s, std::shared_ptr<std::atomic<bool>> queued) -> awaitable<void> {
        // A task spawned on the caller's own strand starts at once: it
        // goes behind what is ready there first, so a writer that keeps
        // writing hands over more before this flush gathers.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        queued->store(false);
        co_await s->flush();
      }(self, queued),
      "http2 flush");
  return true;
}

awaitable<void> Session::flush() {
  auto guard = co_await impl_->writeMu.Lock();
  auto& out = impl_->out;
  for (;;) {
    out.clear();
    bool over = false;
    {
      std::lock_guard l(impl_->mu);
      if (impl_->dead) co_return;
      for (;;) {
        const uint8_t* d = nullptr;
        ssize_t n = nghttp2_session_mem_send(impl_->s, &d);
        if (n < 0) {
          impl_->killLocked(errorf("http2: {}", nghttp2_strerror(int(n))));
          over = true;
          break;
        }
        if (n > 0) out.insert(out.end(), d, d + n);
        // Zero: nothing more, or sendData paused a full gather.
        if (n == 0 || out.size() >= kFlushBytes) break;
      }
      if (!over && out.empty() && !nghttp2_session_want_read(impl_->s) && !nghttp2_session_want_write(impl_->s)) {
        impl_->killLocked(Error());
        over = true;
      }
    }
    if (!out.empty()) {
      auto w = co_await conn_->Write(std::span<const uint8_t>(out.data(), out.size()));
      if (!w.ok()) {
        Close(w.error());
        co_return;
      }
    }
    if (over) {
      (void)conn_->Close();
      co_return;
    }
    if (out.empty()) co_return;
  }
}

awaitable<void> Session::readLoop(SessionPtr self, uint64_t gen) {
  std::vector<uint8_t> buf(kReadBytes);
  for (;;) {
    if (impl_->moves.load() != gen) {
      // The session followed an opener to another lane: the loop goes on
      // on its new strand.
      Executor ex;
      {
        std::lock_guard l(impl_->exMu);
        ex = impl_->ex;
        gen = impl_->moves.load();
      }
      SpawnOn(ex, readLoop(std::move(self), gen), "http2 client");
      co_return;
    }
    auto n = co_await conn_->Read(buf);
    if (!n.ok()) {
      Close(n.error().Is(ErrEof()) ? Error::New("http2: server closed the connection", ErrorKind::Eof) : n.error());
      break;
    }
    impl_->lastRecv.store(Clock::now().time_since_epoch().count());
    std::vector<std::shared_ptr<StreamState>> fresh;
    // Most reads of a bulk download leave nothing to answer.
    bool answer = true;
    {
      std::lock_guard l(impl_->mu);
      if (impl_->dead) break;
      ssize_t rv = nghttp2_session_mem_recv(impl_->s, buf.data(), *n);
      if (rv < 0) impl_->killLocked(errorf("http2: {}", nghttp2_strerror(int(rv))));
      fresh.swap(impl_->incoming);
      if (!impl_->dead) answer = nghttp2_session_want_write(impl_->s) || !nghttp2_session_want_read(impl_->s);
    }
    for (auto& st : fresh) {
      auto stream = std::make_shared<Stream>(self, st);
      auto handler = impl_->handler;
      SpawnOn(
          strand(),
          [](StreamPtr stream, std::function<awaitable<void>(StreamPtr)> handler) -> awaitable<void> {
            co_await handler(stream);
            if (!stream->Responded()) (void)stream->Respond({{":status", "404"}});
            (void)stream->CloseWrite();
          }(stream, handler),
          "http2 request");
    }
    if (answer) co_await flush();
    if (!Usable() && impl_->dead) break;
  }
  (void)conn_->Close();
}

awaitable<void> Session::pingLoop(std::weak_ptr<Session> weak) {
  std::chrono::seconds interval, timeout;
  {
    auto self = weak.lock();
    if (!self) co_return;
    interval = impl_->opt.PingInterval;
    timeout = impl_->opt.PingTimeout;
  }
  for (;;) {
    co_await Sleep(interval);
    auto self = weak.lock();
    if (!self || !self->Usable()) co_return;
    auto last = TimePoint(Clock::duration(impl_->lastRecv.load()));
    if (Clock::now() - last < interval) continue;
    TimePoint sent = Clock::now();
    {
      std::lock_guard l(impl_->mu);
      nghttp2_submit_ping(impl_->s, NGHTTP2_FLAG_NONE, nullptr);
    }
    co_await flush();
    self.reset();
    // Any frame counts as an answer. The loop holds no reference while it
    // sleeps, so the session (this) may be gone each time it wakes.
    bool answered = false;
    while (!answered && Clock::now() - sent < timeout) {
      co_await Sleep(std::min<Clock::duration>(timeout, std::chrono::milliseconds(200)));
      self = weak.lock();
      if (!self) co_return;
      answered = TimePoint(Clock::duration(impl_->lastRecv.load())) >= sent;
      self.reset();
    }
    self = weak.lock();
    if (!self) co_return;
    if (TimePoint(Clock::duration(impl_->lastRecv.load())) < sent) {
      self->Close(Error::New("http2: client connection lost"));
      co_return;
    }
  }
}

Result<StreamPtr> Session::Open(const Headers& request) {
  auto st = std::make_shared<StreamState>();
  std::vector<Header> h;
  for (const auto& f : request) h.push_back({Lower(f.name), f.value});
  std::vector<nghttp2_nv> nv;
  for (auto& f : h)
    nv.push_back({reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()), f.name.size(),
                  f.value.size(), NGHTTP2_NV_FLAG_NONE});
  {
    std::lock_guard l(impl_->mu);
    if (impl_->dead) return impl_->err;
    if (impl_->goaway) return Error::New("http2: connection is going away");
    followLocked();
    nghttp2_data_provider dp;
    dp.source.ptr = st.get();
    dp.read_callback = &Impl::readBody;
    int32_t id = nghttp2_submit_request(impl_->s, nullptr, nv.data(), nv.size(), &dp, nullptr);
    if (id < 0) return errorf("http2: {}", nghttp2_strerror(id));
    st->id = id;
    impl_->streams[id] = st;
    active_.fetch_add(1);
  }
  kick();
  return std::make_shared<Stream>(shared_from_this(), st);
}

// ---- streams ----

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), st_(std::move(state)) {}

Stream::~Stream() { (void)Close(); }

awaitable<Result<Headers>> Stream::ResponseHeaders() {
  auto& impl = *session_->impl_;
  for (;;) {
    TimePoint deadline;
    {
      std::lock_guard l(impl.mu);
      if (st_->headDone) co_return st_->response;
      if (st_->err) co_return st_->err;
      if (st_->gone) co_return errStreamClosed();
      deadline = st_->readDeadline;
    }
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return ErrTimeout();
    runtime::AlarmId alarm = 0;
    if (deadline != TimePoint{})
      alarm = runtime::SetAlarm(deadline, [weak = std::weak_ptr<StreamState>(st_)] {
        if (auto st = weak.lock()) st->readSig.Wake();
      });
    Defer dropAlarm([alarm] { runtime::CancelAlarm(alarm); });
    Status woke = co_await st_->readSig.Wait();
    if (!woke.ok()) co_return woke.error();
  }
}

const Headers& Stream::RequestHeaders() const { return st_->request; }

void Stream::OnGone(std::function<void()> fn) {
  {
    std::lock_guard l(session_->impl_->mu);
    if (!st_->gone) {
      st_->onGone.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Stream::Responded() const {
  std::lock_guard l(session_->impl_->mu);
  return st_->responded;
}

awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  auto& impl = *session_->impl_;
  for (;;) {
    bool flushNow = false;
    size_t n = 0;
    bool ended = false;
    Error err;
    TimePoint deadline;
    {
      std::lock_guard l(impl.mu);
      if (st_->localClosed) co_return errStreamClosed();
      size_t avail = st_->recv.size() - st_->recvOff;
      if (avail > 0 && !b.empty()) {
        n = std::min(avail, b.size());
        std::memcpy(b.data(), st_->recv.data() + st_->recvOff, n);
        st_->recvOff += n;
        if (st_->recvOff == st_->recv.size()) {
          st_->recv.clear();
          st_->recvOff = 0;
        }
        if (!impl.dead) nghttp2_session_consume(impl.s, st_->id, n);
        st_->consumed += n;
        if (st_->consumed >= kConsumeFlush) {
          st_->consumed = 0;
          // nghttp2 queues a window update once half a window was taken.
          flushNow = !impl.dead && nghttp2_session_want_write(impl.s);
        }
      } else if (st_->recvEOF) {
        ended = true;
      } else if (st_->err) {
        err = st_->err;
      }
      deadline = st_->readDeadline;
    }
    if (n > 0 || b.empty()) {
      if (flushNow) co_await session_->flush();
      co_return n;
    }
    if (ended) co_return ErrEof();
    if (err) co_return err;
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return ErrTimeout();
    // The alarm only wakes the wait; the loop above decides what it meant.
    runtime::AlarmId alarm = 0;
    if (deadline != TimePoint{})
      alarm = runtime::SetAlarm(deadline, [weak = std::weak_ptr<StreamState>(st_)] {
        if (auto st = weak.lock()) st->readSig.Wake();
      });
    Defer dropAlarm([alarm] { runtime::CancelAlarm(alarm); });
    Status woke = co_await st_->readSig.Wait();
    if (!woke.ok()) co_return woke.error();
  }
}

awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) { return put(b, nullptr); }

awaitable<Status> Stream::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);
  // A pooled buffer is taken as it is; others are copied or lent like the
  // bytes of a Write.
  const bool take = owned.IsManaged() && owned.Len() <= kCopyWriteBytes;
  auto bytes = owned.Bytes();
  auto n = co_await put(bytes, take ? &owned : nullptr);
  if (!n.ok()) co_return n.error();
  co_return Status();
}

awaitable<Result<size_t>> Stream::put(std::span<const uint8_t> b, buf::Buffer* owned) {
  auto& impl = *session_->impl_;
  if (b.empty()) co_return size_t(0);
  {
    std::lock_guard l(impl.mu);
    if (st_->writeDeadline != TimePoint{} && Clock::now() >= st_->writeDeadline) co_return ErrTimeout();
  }
  // Writers of one stream take turns, each piece whole, in the order they
  // came; one cancelled while it waits for its turn sends nothing.
  Status turn = co_await st_->writeTurn.Acquire();
  if (!turn.ok()) co_return turn.error();
  Defer endTurn([st = st_.get()] { st->writeTurn.Release(); });
  // The alarm of a write deadline only wakes the wait; the loops decide.
  runtime::AlarmId alarm = 0;
  TimePoint alarmAt{};
  Defer dropAlarm([&alarm] { runtime::CancelAlarm(alarm); });
  auto armAlarm = [&](TimePoint deadline) {
    if (deadline == alarmAt) return;
    runtime::CancelAlarm(alarm);
    alarm = 0;
    alarmAt = deadline;
    if (deadline != TimePoint{})
      alarm = runtime::SetAlarm(deadline, [weak = std::weak_ptr<StreamState>(st_)] {
        if (auto st = weak.lock()) st->writeSig.Wake();
      });
  };
  const bool lend = !owned && b.size() > kCopyWriteBytes;
  // Room in the queue first: a write that gives up here sends nothing.
  for (;;) {
    TimePoint deadline;
    {
      std::lock_guard l(impl.mu);
      if (st_->err && st_->gone) co_return st_->err;
      if (st_->sendEOF || st_->gone || st_->localClosed) co_return errStreamClosed();
      deadline = st_->writeDeadline;
      if (deadline != TimePoint{} && Clock::now() >= deadline) co_return ErrTimeout();
      if (st_->lent.empty() && st_->queued < kSendQueueBytes) {
        if (lend) {
          st_->lent = b;
          st_->lentOff = 0;
        } else if (owned) {
          st_->sendQ.push_back(std::move(*owned));
          st_->queued += b.size();
        } else {
          auto copy = buf::Buffer::NewSize(b.size());
          std::memcpy(copy.Extend(b.size()).data(), b.data(), b.size());
          st_->sendQ.push_back(std::move(copy));
          st_->queued += b.size();
        }
        if (st_->deferred && !impl.dead) {
          st_->deferred = false;
          nghttp2_session_resume_data(impl.s, st_->id);
        }
        break;
      }
      st_->writerWaits = true;
    }
    // The queue drains through flushes; the session's own may be needed
    // when this stream's is stuck on a strand that no longer runs.
    session_->kick();
    armAlarm(deadline);
    Status woke = co_await st_->writeSig.Wait();
    if (!woke.ok()) co_return woke.error();
  }
  // Nothing may read a lent buffer once the write is over, also when a
  // cancellation (or the end of the caller's context) unwinds it. What had
  // not gone yet is copied and still sent, so the stream's bytes stay whole
  // and in order, as if the write had finished behind the caller.
  Defer letGo([self = session_.get(), &impl, st = st_.get()] {
    {
      std::lock_guard l(impl.mu);
      if (st->lent.empty()) return;
      if (st->gone) {
        st->lent = {};
        st->lentOff = 0;
        return;
      }
      size_t rest = st->lent.size() - st->lentOff;
      auto copy = buf::Buffer::NewSize(rest);
      std::memcpy(copy.Extend(rest).data(), st->lent.data() + st->lentOff, rest);
      st->sendQ.push_back(std::move(copy));
      st->queued += rest;
      st->lent = {};
      st->lentOff = 0;
    }
    // The writer's queued flush may never run (its context ended).
    self->kick();
  });
  {
    auto ex = co_await asio::this_coro::executor;
    // Still queued from an earlier write of the stream, on a strand that
    // may never run it again (its context ended): the session's own then.
    if (!session_->kickOn(ex, st_->kickQueued)) session_->kick();
  }
  // A copied piece is the session's now: the writer goes on while it waits
  // to be framed, so a writer that keeps writing fills whole flushes.
  if (!lend) co_return b.size();
  for (;;) {
    TimePoint deadline;
    {
      std::lock_guard l(impl.mu);
      if (st_->lent.empty()) co_return b.size();
      if (st_->gone) co_return st_->err ? st_->err : errStreamClosed();
      deadline = st_->writeDeadline;
      // The rest still goes (letGo), as for a cancelled write.
      if (deadline != TimePoint{} && Clock::now() >= deadline) co_return ErrTimeout();
      st_->writerWaits = true;
    }
    armAlarm(deadline);
    Status woke = co_await st_->writeSig.Wait();
    if (!woke.ok()) co_return woke.error();
  }
}

Error Stream::CloseWrite() {
  auto& impl = *session_->impl_;
  {
    std::lock_guard l(impl.mu);
    if (st_->sendEOF || st_->gone) return Error();
    st_->sendEOF = true;
    if (st_->deferred && !impl.dead) {
      st_->deferred = false;
      nghttp2_session_resume_data(impl.s, st_->id);
    }
  }
  session_->kick();
  return Error();
}

Error Stream::Close() {
  {
    std::lock_guard l(session_->impl_->mu);
    if (st_->localClosed) return Error();
    st_->localClosed = true;
    // What arrived and will never be read opens the window again.
    size_t left = st_->recv.size() - st_->recvOff;
    if (left > 0 && !session_->impl_->dead && !st_->gone) nghttp2_session_consume(session_->impl_->s, st_->id, left);
    st_->recv.clear();
    st_->recvOff = 0;
    st_->readSig.Wake();
    st_->writeSig.Wake();
  }
  (void)CloseWrite();
  return Error();
}

Error Stream::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard l(session_->impl_->mu);
  st_->readDeadline = t;
  // A waiting read looks at the new deadline.
  st_->readSig.Wake();
  return Error();
}

Error Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard l(session_->impl_->mu);
  st_->writeDeadline = t;
  // A waiting write looks at the new deadline.
  st_->writeSig.Wake();
  return Error();
}

AddrPtr Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
AddrPtr Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

Status Stream::Respond(const Headers& head, Headers trailers) {
  auto& impl = *session_->impl_;
  std::vector<Header> h;
  for (const auto& f : head) h.push_back({Lower(f.name), f.value});
  std::vector<nghttp2_nv> nv;
  for (auto& f : h)
    nv.push_back({reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()), f.name.size(),
                  f.value.size(), NGHTTP2_NV_FLAG_NONE});
  {
    std::lock_guard l(impl.mu);
    if (impl.dead) return impl.err;
    if (st_->responded) return Error::New("http2: response already sent");
    st_->responded = true;
    for (auto& t : trailers) st_->trailers.push_back({Lower(t.name), t.value});
    nghttp2_data_provider dp;
    dp.source.ptr = st_.get();
    dp.read_callback = &Session::Impl::readBody;
    int rv = nghttp2_submit_response(impl.s, st_->id, nv.data(), nv.size(), &dp);
    if (rv != 0) return errorf("http2: {}", nghttp2_strerror(rv));
  }
  session_->kick();
  return Status();
}

awaitable<void> Serve(StreamConnPtr conn, std::function<awaitable<void>(StreamPtr)> handler) {
  SessionPtr s(new Session(std::move(conn), true, {}));
  s->impl_->handler = std::move(handler);
  // The caller's strand (the connection's, for accepted sockets) runs the
  // session and its request handlers.
  s->impl_->ex = co_await asio::this_coro::executor;
  if (auto st = s->start(); !st.ok()) {
    (void)s->conn_->Close();
    co_return;
  }
  co_await s->flush();
  auto loop = s->readLoop(s, 0);
  co_await std::move(loop);
}

}  // namespace krav::transport::h2
