#include "transport/anytls/session.hpp"

#include "common/alarm.hpp"
#include "common/buf/buffer.hpp"
#include "common/constant.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "component/tls/client.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "net/socket/tcp_conn.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace krav::transport::anytls::session {

using net::deadline::ErrClosedPipe;

namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The TLS connection as the streams' pipes read it: data frames stay in it
// until the stream's reader takes them.
class AnyTLSConnSource final : public Source {
 public:
  explicit AnyTLSConnSource(std::shared_ptr<component::tls::TLSConn> c) : c_(std::move(c)) {}
  Result<size_t> ReadReceived(std::span<uint8_t> b) override { return c_->ReadReceived(b); }
  awaitable<Status> Receive() override { return c_->Receive(); }
  // On the stream below: its wait ends with a time-out, nothing read.
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }

 private:
  std::shared_ptr<component::tls::TLSConn> c_;
};

}  // namespace

// ---- Stream ----

Stream::Stream(uint32_t id, std::shared_ptr<Session> session) : id_(id), sess_(std::move(session)) {}

Stream::~Stream() = default;

Error Stream::dieErr() const {
  std::lock_guard g(mu_);
  return dieErr_;
}
Error Stream::DieErr() const { return dieErr(); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard g(mu_);
  dieHook_ = std::move(hook);
}

bool Stream::die(Error err) {
  if (dead_.exchange(true)) return false;
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    dieErr_ = std::move(err);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  pipe_->Close(dieErr());
  if (hook) hook();
  return true;
}

// Straight to the pipe, which fails reads with the stream's end error once
// it died.
awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) { return pipe_->Read(b); }

awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  auto dl = writeDeadline_.load();
  if (dl != 0 && Clock::now() >= TimePoint(Clock::duration(dl))) co_return ErrTimeout();
  if (Error e = dieErr()) co_return e;
  co_return co_await sess_->writeDataFrame(id_, b);
}

awaitable<Status> Stream::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);  // released on every way out
  if (owned.IsEmpty() || owned.Start() < kHeaderSize || owned.Len() > kMaxFrameData) {
    auto n = co_await Write(owned.Bytes());
    if (!n.ok()) co_return n.error();
    co_return Status();
  }
  auto dl = writeDeadline_.load();
  if (dl != 0 && Clock::now() >= TimePoint(Clock::duration(dl))) co_return ErrTimeout();
  if (Error e = dieErr()) co_return e;
  const auto len = uint16_t(owned.Len());
  EncodeHeader(owned.ExtendHeader(kHeaderSize).first<kHeaderSize>(), cmdPSH, id_, len);
  co_return co_await sess_->writeFrameInPlace(owned.Bytes());
}

Error Stream::Close() { return closeWithError(ErrClosedPipe()); }

Error Stream::closeWithError(Error err) {
  if (!die(std::move(err))) return dieErr();
  if (sess_->IsClosed()) return ErrClosedPipe();
  sess_->removeStream(id_);
  // The FIN queues behind the writes already made on the lock.
  Spawn(
      [](std::shared_ptr<Session> s, uint32_t id) -> awaitable<void> {
        (void)co_await s->writeControlFrame(cmdFIN, id);
      }(sess_, id_),
      "anytls fin");
  return Error();
}

void Stream::closeLocally() { (void)die(ErrClosed()); }

AddrPtr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
AddrPtr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Error Stream::SetReadDeadline(TimePoint t) { return pipe_->SetReadDeadline(t); }
Error Stream::SetWriteDeadline(TimePoint t) {
  writeDeadline_.store(t == TimePoint{} ? 0 : t.time_since_epoch().count());
  return Error();
}
Error Stream::SetDeadline(TimePoint t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

awaitable<Status> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Status();
  if (sess_->PeerVersion() < 2) co_return Status();
  co_return co_await sess_->writeControlFrame(cmdSYNACK, id_);
}

awaitable<Status> Stream::HandshakeFailure(Error err) {
  if (reported_.exchange(true)) co_return Status();
  if (!err || sess_->PeerVersion() < 2) co_return Status();
  std::string text = err.Message();
  co_return co_await sess_->writeControlFrame(cmdSYNACK, id_, asBytes(text));
}

bool Stream::OffersHandshakeFailure() const { return !sess_->isClient_; }

// ---- Session ----

struct Session::RecvState {
  explicit RecvState(bool isClient) : rx(isClient) {}
  Receiver rx;
  // One pooled buffer for the session's reads: headers and whole frames are
  // taken from it, so a frame costs no read call of its own.
  buf::Buffer in = buf::Buffer::NewSize(kMaxFrameData);
};

Session::Session(StreamConnPtr conn, padding::HolderPtr padding, bool isClient, bool sendPadding,
                 NewStreamFunc onNewStream)
    : conn_(std::move(conn)), padding_(std::move(padding)), isClient_(isClient), sendPadding_(sendPadding),
      onNewStream_(std::move(onNewStream)) {
  if (auto t = std::dynamic_pointer_cast<component::tls::TLSConn>(conn_))
    source_ = std::make_unique<AnyTLSConnSource>(std::move(t));
  for (StreamConnPtr c = conn_; c && !tcp_; c = c->Upstream())
    tcp_ = std::dynamic_pointer_cast<net::socket::TcpConn>(c);
}

Session::~Session() {
  if (!die_.load()) (void)conn_->Close();
}

std::shared_ptr<Session> Session::NewClientSession(StreamConnPtr conn, padding::HolderPtr padding) {
  return std::make_shared<Session>(std::move(conn), std::move(padding), true, true);
}

std::shared_ptr<Session> Session::NewServerSession(StreamConnPtr conn, padding::HolderPtr padding,
                                                   NewStreamFunc onNewStream) {
  return std::make_shared<Session>(std::move(conn), std::move(padding), false, false, std::move(onNewStream));
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard g(hookMu_);
  dieHook_ = std::move(hook);
}

size_t Session::NumStreams() const {
  std::lock_guard g(streamLock_);
  return streams_.size();
}

awaitable<void> Session::Run() {
  ex_ = co_await asio::this_coro::executor;
  if (!isClient_) {
    co_await recvLoop(shared_from_this(), std::make_shared<RecvState>(false));
    co_return;
  }
  auto f = padding_->load();
  std::map<std::string, std::string> settings = {
      {"v", std::to_string(kVersion)},
      {"client", "pardex/" + std::string(CoreVersion)},
      {"padding-md5", f->Md5},
  };
  std::string text = FormatSettings(settings);
  {
    auto g = co_await connLock_.Lock();
    buffering_ = true;
  }
  (void)co_await writeControlFrame(cmdSettings, 0, asBytes(text));
  // The receive loop starts once the first stream is registered (OpenStream),
  // so whatever the server answers first (a close, an alert) reaches that
  // stream's reader instead of failing the open.
}

void Session::startReceiving() {
  if (receiving_.exchange(true)) return;
  // On the strand of the task that opened the session: its first stream's
  // reads then take the payload without a hand-over between threads.
  SpawnOn(ex_, recvLoop(shared_from_this(), std::make_shared<RecvState>(isClient_)), "anytls recv");
}

awaitable<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return ErrClosedPipe();
  Executor here = co_await asio::this_coro::executor;
  uint32_t id = streamId_.fetch_add(1) + 1;
  auto s = std::make_shared<Stream>(id, shared_from_this());
  if (id >= 2 && peerVersion_.load() >= 2) {
    std::lock_guard g(synDoneLock_);
    runtime::CancelAlarm(synAlarm_);
    std::weak_ptr<Session> weak = shared_from_this();
    synAlarm_ = runtime::SetAlarm(Clock::now() + synAckTimeout, [weak] {
      if (auto self = weak.lock()) (void)self->Close();
    });
  }
  if (auto st = co_await writeControlFrame(cmdSYN, id); !st.ok()) co_return st.error();
  {
    auto g = co_await connLock_.Lock();
    buffering_ = false;
  }
  bool wasIdle;
  {
    std::lock_guard g(streamLock_);
    if (IsClosed()) co_return ErrClosedPipe();
    wasIdle = streams_.empty();
    streams_[id] = s;
  }
  if (id >= 2 && wasIdle) {
    // An idle session taken by a task on another lane: the receive loop
    // follows it, or every frame would be handed between two threads and
    // back (a third of the speed at three times the processor time).
    {
      std::lock_guard g(moveMu_);
      moveTo_ = here;
      moveWanted_.store(true);
    }
    // The socket goes at once, so a peer that sends data without a SYNACK
    // (whose frames the reader then takes without the loop) is read there
    // too; a wait of the loop pending meanwhile waits again on this lane.
    if (tcp_ && runtime::OnLane()) (void)tcp_->MoveTo(runtime::LocalContext());
  }
  startReceiving();
  co_return s;
}

void Session::cancelSynWatcher() {
  std::lock_guard g(synDoneLock_);
  runtime::CancelAlarm(synAlarm_);
  synAlarm_ = 0;
}

Error Session::Close() {
  if (die_.exchange(true)) return ErrClosedPipe();
  std::function<void()> hook;
  {
    std::lock_guard g(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  cancelSynWatcher();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard g(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  return conn_->Close();
}

StreamPtr Session::findStream(uint32_t id) const {
  std::lock_guard g(streamLock_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::removeStream(uint32_t id) {
  std::lock_guard g(streamLock_);
  streams_.erase(id);
}

awaitable<Status> Session::writeConn(std::vector<uint8_t> b, bool controlDeadline) {
  auto g = co_await connLock_.Lock();
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return Status();
  }
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b.swap(buffer_);
    buffer_.clear();
  }
  if (controlDeadline) (void)conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  Status out;
  bool padded = false;
  if (sendPadding_) {
    uint32_t pkt = pktCounter_.fetch_add(1) + 1;
    auto f = padding_->load();
    if (pkt < f->Stop) {
      padded = true;
      size_t pos = 0;
      for (int l : f->GenerateRecordPayloadSizes(pkt)) {
        size_t r = b.size() - pos;
        if (l == padding::CheckMark) {
          if (r == 0) break;
          continue;
        }
        size_t size = size_t(l);
        if (r > size) {
          auto w = co_await conn_->Write(std::span<const uint8_t>(b.data() + pos, size));
          if (!w.ok()) { out = w.error(); break; }
          pos += size;
        } else if (r > 0) {
          std::vector<uint8_t> chunk(b.begin() + long(pos), b.end());
          long p = long(size) - long(r) - long(kHeaderSize);
          if (p > 0) AppendWaste(chunk, size_t(p));
          auto w = co_await conn_->Write(chunk);
          if (!w.ok()) { out = w.error(); break; }
          pos = b.size();
        } else {
          std::vector<uint8_t> waste;
          AppendWaste(waste, size);
          auto w = co_await conn_->Write(waste);
          if (!w.ok()) { out = w.error(); break; }
        }
      }
      if (out.ok() && pos < b.size()) {
        auto w = co_await conn_->Write(std::span<const uint8_t>(b.data() + pos, b.size() - pos));
        if (!w.ok()) out = w.error();
      }
    } else {
      sendPadding_ = false;
    }
  }
  if (!padded) {
    auto w = co_await conn_->Write(b);
    if (!w.ok()) out = w.error();
  }
  if (controlDeadline && out.ok()) (void)conn_->SetWriteDeadline(TimePoint{});
  co_return out;
}

awaitable<Status> Session::writeControlFrame(std::vector<uint8_t> frame) {
  auto st = co_await writeConn(std::move(frame), true);
  if (!st.ok()) (void)Close();
  co_return st;
}

awaitable<Status> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  co_return co_await writeControlFrame(EncodeFrame(cmd, sid, data));
}

awaitable<Result<size_t>> Session::writeDataFrame(uint32_t sid, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frames;
  frames.reserve(payload.size() + kHeaderSize * (payload.size() / kMaxFrameData + 1));
  size_t pos = 0;
  do {
    size_t n = std::min(kMaxFrameData, payload.size() - pos);
    uint8_t header[kHeaderSize];
    EncodeHeader(std::span<uint8_t, kHeaderSize>(header, kHeaderSize), cmdPSH, sid, uint16_t(n));
    // Appended, not resized and then overwritten: no zero fill of the data.
    frames.insert(frames.end(), header, header + kHeaderSize);
    frames.insert(frames.end(), payload.data() + pos, payload.data() + pos + n);
    pos += n;
  } while (pos < payload.size());
  auto st = co_await writeConn(std::move(frames), false);
  if (!st.ok()) co_return st.error();
  co_return payload.size();
}

awaitable<Status> Session::writeFrameInPlace(std::span<const uint8_t> frame) {
  {
    auto g = co_await connLock_.Lock();
    if (!buffering_ && buffer_.empty() && !sendPadding_) {
      auto w = co_await conn_->Write(frame);
      if (!w.ok()) co_return w.error();
      co_return Status();
    }
  }
  std::vector<uint8_t> copy(frame.begin(), frame.end());  // named: g++ 12 and temporaries in co_await
  co_return co_await writeConn(std::move(copy), false);
}

void Session::openPeerStream(uint32_t id) {
  StreamPtr s;
  {
    std::lock_guard g(streamLock_);
    if (streams_.count(id)) return;
    s = std::make_shared<Stream>(id, shared_from_this());
    streams_[id] = s;
  }
  if (onNewStream_) {
    // Beside the receive loop, which hands it the payload.
    SpawnOn(ex_, onNewStream_(s), "anytls stream");
  } else {
    (void)s->closeWithError(ErrClosedPipe());
  }
}

// Reads until b holds at least need unread bytes (need at most its
// capacity), moving the unread bytes to the front when the room behind them
// is short.
awaitable<Status> Session::fill(buf::Buffer& b, size_t need) {
  if (b.IsEmpty()) b.Reset();
  while (b.Len() < need) {
    if (b.FreeLen() < need - b.Len()) {
      size_t len = b.Len();
      const uint8_t* from = b.Bytes().data();
      b.Reset();
      std::memmove(b.FreeBytes().data(), from, len);
      b.Extend(len);
    }
    // Reading from the source, only what the frame needs: the data of the
    // next frame stays there for its stream's reader.
    auto room = b.FreeBytes();
    if (source_) room = room.first(need - b.Len());
    auto n = co_await conn_->Read(room);
    if (!n.ok()) co_return n.error();
    b.Extend(*n);
  }
  co_return Status();
}

awaitable<Error> Session::recvFrames(RecvState& st, std::optional<Executor>& moveTo) {
  Receiver& rx = st.rx;
  buf::Buffer& in = st.in;
  Executor here = co_await asio::this_coro::executor;
  {
    std::lock_guard g(moveMu_);
    recvEx_ = here;
  }
  for (;;) {
    if (IsClosed()) co_return ErrClosedPipe();
    if (moveWanted_.exchange(false)) {
      std::lock_guard g(moveMu_);
      if (moveTo_ && *moveTo_ != here) {
        moveTo = std::move(moveTo_);
        moveTo_.reset();
        co_return Error();
      }
      moveTo_.reset();
    }
    // fill only when short: most headers and frames are already in.
    if (in.Len() < kHeaderSize)
      if (auto st = co_await fill(in, kHeaderSize); !st.ok()) co_return st.error();
    FrameHeader h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(in.Bytes().data(), kHeaderSize));
    in.Advance(kHeaderSize);
    size_t n = DataLength(h);
    if (source_ && h.Cmd == cmdPSH && n > 0) {
      // in is empty: reads from the source stop at the header.
      size_t left = n;
      if (auto s = findStream(h.StreamID)) {
        HeadCarry carry;
        auto r = co_await s->pipe_->WriteFrom(*source_, n, h.StreamID, carry);
        if (!r.ok()) co_return r.error();
        left = *r;
        // The reader went on over the stream's next data frames and took
        // (some of) the header after them.
        if (carry.n) {
          in.Reset();
          std::memcpy(in.FreeBytes().data(), carry.b.data(), carry.n);
          in.Extend(carry.n);
        }
      }
      // A closed pipe or no such stream: the rest is dropped.
      while (left > 0) {
        size_t k = std::min(left, in.Cap());
        if (auto st = co_await fill(in, k); !st.ok()) co_return st.error();
        in.Advance(k);
        left -= k;
      }
      continue;
    }
    if (in.Len() < n)
      if (auto st = co_await fill(in, n); !st.ok()) co_return st.error();
    std::span<const uint8_t> bytes = in.Bytes().first(n);
    struct Consume {
      buf::Buffer& b;
      size_t n;
      ~Consume() { b.Advance(n); }
    } consume{in, n};
    padding::FactoryPtr scheme = isClient_ ? nullptr : padding_->load();
    Reaction re = scheme ? rx.Handle(h, bytes, scheme->Md5, scheme->RawScheme) : rx.Handle(h, bytes);
    peerVersion_.store(rx.PeerVersion());
    for (auto& reply : re.Replies)
      if (auto st = co_await writeControlFrame(std::move(reply)); !st.ok()) co_return st.error();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (re.kind) {
      case Reaction::OpenStream:
        openPeerStream(h.StreamID);
        break;
      case Reaction::Push:
        if (auto s = findStream(h.StreamID)) {
          // Blocks until the stream's reader took it all; a closed pipe drops it.
          (void)co_await s->pipe_->Write(bytes);
        }
        break;
      case Reaction::Fin: {
        StreamPtr s;
        {
          std::lock_guard g(streamLock_);
          auto it = streams_.find(h.StreamID);
          if (it != streams_.end()) {
            s = it->second;
            streams_.erase(it);
          }
        }
        if (s) s->closeLocally();
        break;
      }
      case Reaction::SynAck:
        cancelSynWatcher();
        if (!bytes.empty())
          if (auto s = findStream(h.StreamID)) (void)s->closeWithError(errorf("remote: {}", text));
        break;
      case Reaction::UpdateScheme: {
        std::string md5 = padding::Md5Hex(bytes);
        if (padding::UpdatePaddingScheme(bytes, *padding_))
          log::Debugln("[Update padding succeed] {}", md5);
        else
          log::Warnln("[Update padding failed] {}", md5);
        break;
      }
      case Reaction::AlertReceived:
        if (isClient_) log::Errorln("[Alert from server] {}", text);
        co_return Error();
      case Reaction::End:
        co_return Error();
      case Reaction::None:
        break;
    }
  }
}

awaitable<void> Session::recvLoop(std::shared_ptr<Session> self, std::shared_ptr<RecvState> st) {
  std::optional<Executor> moveTo;
  try {
    (void)co_await self->recvFrames(*st, moveTo);
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "anytls receive loop");
    moveTo.reset();
  }
  if (moveTo) {
    // Between frames: nothing of the state is on this task's frame.
    SpawnOn(*moveTo, recvLoop(std::move(self), std::move(st)), "anytls recv");
    co_return;
  }
  (void)self->Close();
}

}  // namespace krav::transport::anytls::session
