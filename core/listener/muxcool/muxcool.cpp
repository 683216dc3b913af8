/*
 * Splits one client stream into many sub-connections and merges their answers back into it.
 * Session::Run reads the frames in a loop: a new frame creates a SubStream or SubPacket and starts
 * the handler on a task of its own, and later frames find the sub-connection by its id and feed
 * its pipe or queue. Answers leave through Session::WriteFrame, where a lock keeps the frames
 * whole. When the loop stops, endAll ends the sub-connections that are left before the client
 * connection is closed.
 */
#include "listener/muxcool/muxcool.hpp"

#include "common/alarm.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "transport/anytls/pipe.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/vmess/header.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace krav::listener::muxcool {

namespace {


// Data of one frame at most (its length field is 2 bytes).
constexpr size_t kMaxChunk = 16384;
// Datagrams queued for a UDP sub-connection whose reader is behind; more
// are dropped, as a socket would.
constexpr size_t kMaxQueued = 256;

std::vector<uint8_t> socksOf(AddrPort ap) {
  IpAddr ip = ap.addr.Unmap();
  std::vector<uint8_t> out;
  out.push_back(ip.Is4() ? 1 : 4);
  out.insert(out.end(), ip.data(), ip.data() + ip.size());
  out.push_back(uint8_t(ap.port >> 8));
  out.push_back(uint8_t(ap.port));
  return out;
}

// SOCKS5 bytes as a destination of the bridge.
void setDestination(sing::ConnMetadata& cm, std::span<const uint8_t> socks) {
  transport::socks5::Addr a(std::vector<uint8_t>(socks.begin(), socks.end()));
  // Address and host are both reset first, so at most one of them is set afterwards: a domain name
  // leaves the address at its default, an IP address leaves the host empty.
  cm.Destination = {};
  cm.DestinationHost.clear();
  cm.Destination.port = a.Port();
  if (socks.empty()) return;
  if (socks[0] == transport::socks5::AtypDomainName) {
    cm.DestinationHost = a.Host();
  } else if (auto ip = IpAddr::Parse(a.Host()); ip.ok()) {
    cm.Destination.addr = ip->Unmap();
  }
}

class Session;

// A TCP sub-connection: reads from the frames the session loop hands over,
// writes as keep frames.
class SubStream final : public StreamConn, public std::enable_shared_from_this<SubStream> {
 public:
  SubStream(std::shared_ptr<Session> s, uint16_t id) : s_(std::move(s)), id_(id) {}
  ~SubStream() override { pipe_->Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await pipe_->Read(b);
    // After the client's end frame, or the end of the whole session, a failed read counts as a
    // normal end of stream. After a local Close the reader gets the pipe's own error.
    if (!n.ok() && remoteEnded_.load()) co_return ErrEof();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override { return pipe_->SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pipe_->SetReadDeadline(t); }
  // Accepted without effect: writes go out on the connection that all sub-connections share, and a
  // deadline set there would reach the others too.
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // From the session loop.
  awaitable<Status> Deliver(std::span<const uint8_t> b) { return pipe_->Write(b); }
  void RemoteEnd() {
    // Set before the pipe closes, so that a reader woken by the close already sees the flag and
    // reports end of stream.
    remoteEnded_ = true;
    pipe_->Close();
  }

 private:
  std::shared_ptr<Session> s_;
  uint16_t id_;
  std::shared_ptr<transport::anytls::RecvPipe> pipe_ = std::make_shared<transport::anytls::RecvPipe>();
  std::atomic<bool> remoteEnded_{false};
  std::atomic<bool> endSent_{false};
  friend class Session;
};

// A UDP sub-connection: datagrams with the address of their frame (the
// new frame's when a keep frame names none).
class SubPacket final : public sing::PacketConn, public std::enable_shared_from_this<SubPacket> {
 public:
  SubPacket(std::shared_ptr<Session> s, uint16_t id) : s_(std::move(s)), id_(id) {}
  ~SubPacket() override { runtime::CancelAlarm(alarm_); }

  awaitable<Result<Datagram>> ReadPacket() override {
    // Keeps the object alive while the coroutine is suspended, even if the caller drops its
    // reference.
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard l(mu_);
        // The queue is looked at before the closed and deadline flags, so datagrams that came in
        // before the end can still be read. All three are checked again after each wake, since a
        // wake does not say what happened.
        if (!queue_.empty()) {
          Datagram d = std::move(queue_.front());
          queue_.pop_front();
          co_return d;
        }
        if (closed_) co_return ErrClosed();
        if (deadlineFired_) co_return ErrTimeout();
      }
      if (net::deadline::Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
      co_await wake_->Wait();
    }
  }
  // Replaces the previous deadline. A zero time clears it, a time already past fires at once and
  // wakes the reader, and a later one sets an alarm. The alarm holds only a weak reference, so a
  // pending deadline does not keep the sub-connection alive.
  void SetReadDeadline(TimePoint t) override {
    uint64_t old;
    bool now = false;
    {
      std::lock_guard l(mu_);
      old = std::exchange(alarm_, 0);
      deadlineFired_ = false;
      if (t != TimePoint{}) {
        if (t <= Clock::now()) {
          deadlineFired_ = now = true;
        } else {
          std::weak_ptr<SubPacket> weak = weak_from_this();
          alarm_ = runtime::SetAlarm(t, [weak] {
            if (auto self = weak.lock()) {
              {
                std::lock_guard l(self->mu_);
                self->deadlineFired_ = true;
              }
              self->wake_->Notify();
            }
          });
        }
      }
    }
    runtime::CancelAlarm(old);
    if (now) wake_->Notify();
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override;
  AddrPtr LocalAddr() const override;
  Error Close() override;

  void Push(Datagram d) {
    {
      std::lock_guard l(mu_);
      // With 256 datagrams waiting it is the new one that is lost; those already queued keep their
      // order.
      if (closed_ || queue_.size() >= kMaxQueued) return;
      queue_.push_back(std::move(d));
    }
    wake_->Notify();
  }
  void RemoteEnd() {
    remoteEnded_ = true;
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    wake_->Notify();
  }

  // The new frame's address: destination of keep frames naming none.
  std::vector<uint8_t> target;

 private:
  std::shared_ptr<Session> s_;
  uint16_t id_;
  std::mutex mu_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  bool deadlineFired_ = false;
  uint64_t alarm_ = 0;
  std::shared_ptr<net::deadline::Wakeup> wake_ = net::deadline::Wakeup::New();
  std::atomic<bool> remoteEnded_{false};
  std::atomic<bool> endSent_{false};
  friend class Session;
};

// Holds the client connection and finds sub-connections by id. mu_ guards the two maps and is
// released before anything is awaited, while writeMu_ is held across a whole write to the
// connection.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<sing::ListenerHandler> h, ContextPtr ctx, StreamConnPtr conn, sing::ConnMetadata m)
      : handler_(std::move(h)), ctx_(std::move(ctx)), conn_(std::move(conn)), meta_(std::move(m)) {}

  awaitable<Error> Run();

  awaitable<Status> WriteFrame(std::vector<uint8_t> frame) {
    auto guard = co_await writeMu_.Lock();
    // Checked under the lock that Run also takes to set ended_, so no write starts once the
    // connection is about to be closed.
    if (ended_.load()) co_return ErrClosed();
    auto w = co_await conn_->Write(frame);
    if (!w.ok()) co_return w.error();
    co_return Status();
  }
  // An end frame for id once, on a task of its own (Close does not wait).
  void SendEnd(uint16_t id, std::atomic<bool>& sent) {
    // The exchange lets only the first caller through. A handler may close its sub-connection
    // itself, and the task that ran the handler then closes it again.
    if (sent.exchange(true)) return;
    // The id leaves the maps before the end frame goes out, so data still arriving for it no
    // longer reaches this sub-connection.
    forget(id);
    // The session and id go in as parameters, which the coroutine copies into its frame; captures
    // would die with the temporary lambda while the task still runs.
    Spawn([](std::shared_ptr<Session> s, uint16_t id) -> awaitable<void> {
      auto frame = EncodeFrame(id, kStatusEnd, 0, 0, {}, {});
      (void)co_await s->WriteFrame(std::move(frame));
    }(shared_from_this(), id),
          "mux.cool end");
  }
  StreamConnPtr Conn() const { return conn_; }

 private:
  void forget(uint16_t id) {
    std::lock_guard l(mu_);
    streams_.erase(id);
    packets_.erase(id);
  }
  sing::ConnMetadata innerOf(std::span<const uint8_t> target) const {
    sing::ConnMetadata cm;
    cm.Source = meta_.Source;
    cm.Additions = meta_.Additions;
    cm.User = meta_.User;
    cm.InAddr = meta_.InAddr;
    setDestination(cm, target);
    return cm;
  }
  void open(const FrameMeta& m);
  awaitable<Status> deliver(const FrameMeta& m, std::vector<uint8_t> data);
  void endAll();

  std::shared_ptr<sing::ListenerHandler> handler_;
  ContextPtr ctx_;
  StreamConnPtr conn_;
  sing::ConnMetadata meta_;
  AsyncMutex writeMu_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  // Weak, because each sub-connection holds the session strongly: strong entries here would form a
  // cycle and keep both alive.
  std::map<uint16_t, std::weak_ptr<SubStream>> streams_;
  std::map<uint16_t, std::weak_ptr<SubPacket>> packets_;
};

awaitable<Result<size_t>> SubStream::Write(std::span<const uint8_t> b) {
  if (endSent_.load()) co_return ErrClosed();
  size_t done = 0;
  while (done < b.size()) {
    // Each chunk takes the write lock on its own, so frames of other sub-connections can go in
    // between. A write of 40000 bytes becomes frames of 16384, 16384 and 7232. If one fails, only
    // the error is returned, although earlier chunks may have been sent.
    size_t n = std::min(kMaxChunk, b.size() - done);
    auto frame = EncodeFrame(id_, kStatusKeep, kOptionData, 0, {}, b.subspan(done, n));
    auto st = co_await s_->WriteFrame(std::move(frame));
    if (!st.ok()) co_return st.error();
    done += n;
  }
  co_return done;
}

Error SubStream::Close() {
  pipe_->Close();
  s_->SendEnd(id_, endSent_);
  return Error();
}

// No half close in the protocol: the end frame closes both directions.
Error SubStream::CloseWrite() { return Close(); }

AddrPtr SubStream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
AddrPtr SubStream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }

awaitable<Result<size_t>> SubPacket::WritePacket(std::span<const uint8_t> b, AddrPort from) {
  // A datagram must stay in one frame and cannot be split as stream data is, so one that does not
  // fit the 16-bit length is refused before encoding.
  if (b.size() > 0xFFFF) co_return Error::New("packet too large");
  if (endSent_.load()) co_return ErrClosed();
  // Every answer names its sender. Passing kNetworkUDP is what makes EncodeFrame write the address
  // into a keep frame.
  auto frame = EncodeFrame(id_, kStatusKeep, kOptionData, kNetworkUDP, socksOf(from), b);
  if (frame.empty()) co_return Error::New("address is invalid");
  auto st = co_await s_->WriteFrame(std::move(frame));
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

AddrPtr SubPacket::LocalAddr() const { return s_->Conn()->LocalAddr(); }

Error SubPacket::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  wake_->Notify();
  s_->SendEnd(id_, endSent_);
  return Error();
}

void Session::open(const FrameMeta& m) {
  auto self = shared_from_this();
  if (m.network == kNetworkUDP) {
    auto p = std::make_shared<SubPacket>(self, m.session);
    p->target = m.target;
    {
      std::lock_guard l(mu_);
      // Registered before the task starts, so that a handler that closes at once finds the entry
      // to remove, and data carried by the new frame itself finds its receiver when open returns.
      packets_[m.session] = p;
    }
    // Once open returns, the task's parameter is what keeps the sub-connection alive. When the
    // handler is done, Close sends the end frame unless one was sent before.
    Spawn([](std::shared_ptr<sing::ListenerHandler> h, ContextPtr ctx, std::shared_ptr<SubPacket> p,
             sing::ConnMetadata cm) -> awaitable<void> {
      auto op = h->NewPacketConnection(std::move(ctx), p, std::move(cm));
      (void)co_await std::move(op);
      (void)p->Close();
    }(handler_, ctx_, p, innerOf(m.target)),
          "mux.cool udp");
    return;
  }
  // ParseFrameMeta rejects networks other than TCP and UDP, so what remains here is TCP.
  auto s = std::make_shared<SubStream>(self, m.session);
  {
    std::lock_guard l(mu_);
    streams_[m.session] = s;
  }
  Spawn([](std::shared_ptr<sing::ListenerHandler> h, ContextPtr ctx, std::shared_ptr<SubStream> s,
           sing::ConnMetadata cm) -> awaitable<void> {
    auto op = h->NewConnection(std::move(ctx), s, std::move(cm));
    (void)co_await std::move(op);
    (void)s->Close();
  }(handler_, ctx_, s, innerOf(m.target)),
        "mux.cool tcp");
}

awaitable<Status> Session::deliver(const FrameMeta& m, std::vector<uint8_t> data) {
  std::shared_ptr<SubStream> s;
  std::shared_ptr<SubPacket> p;
  {
    // The weak references are turned into strong ones under the lock and used after it is
    // released, since Deliver can suspend.
    std::lock_guard l(mu_);
    if (auto it = streams_.find(m.session); it != streams_.end()) s = it->second.lock();
    if (auto it = packets_.find(m.session); it != packets_.end()) p = it->second.lock();
  }
  if (s) {
    // A stream closed meanwhile takes nothing; the others go on.
    (void)co_await s->Deliver(data);
  } else if (p) {
    sing::PacketConn::Datagram d;
    sing::ConnMetadata cm;
    setDestination(cm, m.target.empty() ? std::span<const uint8_t>(p->target) : std::span<const uint8_t>(m.target));
    d.destination = cm.Destination;
    d.host = std::move(cm.DestinationHost);
    d.payload = std::move(data);
    p->Push(std::move(d));
  } else if (m.status == kStatusKeep) {
    // Data of a sub-connection that is gone: tell the client so.
    std::atomic<bool> once{false};
    // The flag can be a local because SendEnd is done with it before returning; its task gets only
    // the session and the id. Each such keep frame is therefore answered with an end frame of its
    // own.
    SendEnd(m.session, once);
  }
  co_return Status();
}

void Session::endAll() {
  std::map<uint16_t, std::weak_ptr<SubStream>> streams;
  std::map<uint16_t, std::weak_ptr<SubPacket>> packets;
  {
    std::lock_guard l(mu_);
    // Moved into locals so that mu_ is not held while sub-connections are ended and their readers
    // woken.
    streams.swap(streams_);
    packets.swap(packets_);
  }
  for (auto& [id, w] : streams)
    if (auto s = w.lock()) s->RemoteEnd();
  for (auto& [id, w] : packets)
    if (auto p = w.lock()) p->RemoteEnd();
}

awaitable<Error> Session::Run() {
  auto self = shared_from_this();
  // Stays empty when a read fails, wherever in a frame that happens; only a malformed frame sets
  // it.
  Error err;
  std::vector<uint8_t> meta;
  for (;;) {
    uint8_t two[2];
    if (auto st = co_await net::ReadFull(*conn_, two); !st.ok()) break;
    size_t l = size_t(two[0]) << 8 | two[1];
    // The buffer can be reused for the next frame because the parsed metadata owns a copy of the
    // address.
    meta.resize(l);
    if (auto st = co_await net::ReadFull(*conn_, meta); !st.ok()) break;
    auto m = ParseFrameMeta(meta);
    if (!m.ok()) {
      err = m.error();
      break;
    }
    std::vector<uint8_t> data;
    // Data is read whatever the status, even where it is then ignored, or the next round would
    // take its bytes for a metadata length.
    if (m->option & kOptionData) {
      if (auto st = co_await net::ReadFull(*conn_, two); !st.ok()) break;
      data.resize(size_t(two[0]) << 8 | two[1]);
      if (!data.empty())
        if (auto st = co_await net::ReadFull(*conn_, data); !st.ok()) break;
    }
    switch (m->status) {
      case kStatusNew:
        open(*m);
        if (!data.empty()) (void)co_await deliver(*m, std::move(data));
        break;
      case kStatusKeep:
        if (!data.empty()) (void)co_await deliver(*m, std::move(data));
        break;
      case kStatusEnd: {
        std::shared_ptr<SubStream> s;
        std::shared_ptr<SubPacket> p;
        {
          std::lock_guard l(mu_);
          if (auto it = streams_.find(m->session); it != streams_.end()) s = it->second.lock();
          if (auto it = packets_.find(m->session); it != packets_.end()) p = it->second.lock();
          streams_.erase(m->session);
          packets_.erase(m->session);
        }
        // Only reading is ended here. The end frame back to the client comes from the
        // sub-connection's own Close, when its handler finishes.
        if (s) s->RemoteEnd();
        if (p) p->RemoteEnd();
        break;
      }
      case kStatusKeepAlive:
        break;
      default:
        err = Error::New("invalid mux frame");
        break;
    }
    // The breaks above leave only the switch, so an unknown status ends the loop here.
    if (err) break;
  }
  // Readers must be released now, as no further frame will come to wake them.
  endAll();
  {
    // Taking the lock waits for a frame being written to finish before the connection closes;
    // writers queued behind it then get ErrClosed.
    auto guard = co_await writeMu_.Lock();
    ended_ = true;
  }
  (void)conn_->Close();
  co_return err;
}

}  // namespace

awaitable<Error> Serve(std::shared_ptr<sing::ListenerHandler> handler, ContextPtr ctx, StreamConnPtr conn,
                       sing::ConnMetadata metadata) {
  // Shared ownership is needed because sub-connections hold the session and can outlive this call.
  auto s = std::make_shared<Session>(std::move(handler), std::move(ctx), std::move(conn), std::move(metadata));
  auto op = s->Run();
  co_return co_await std::move(op);
}

}  // namespace krav::listener::muxcool
