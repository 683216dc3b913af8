/*
 * Dials XHTTP connections, where one byte stream is carried by HTTP requests. Client::New settles
 * the mode and the transport makers; Dial then starts the request whose response is read through
 * WaitReader, and returns once that request has a connection, before its response need have
 * arrived. Writes go into a pipe that serves as a request body (stream-one, stream-up) or into
 * PacketUpWriter, which gathers them into numbered posts. Closing a ClientConn ends both
 * directions and runs the mode's clean-up once. Mutexes are released before each co_await, so
 * waiting is done on events and wakeups instead.
 */
#include "transport/xhttp/client.hpp"

#include "common/log/log.hpp"
#include "common/spawn_local.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <array>

namespace krav::transport::xhttp {

namespace {

using net::deadline::Event;
using net::deadline::Wakeup;

awaitable<void> CloseWriter(std::shared_ptr<PacketUpWriter> w) { co_await w->Close(); }
awaitable<void> RunTimer(std::shared_ptr<PacketUpWriter> w, Clock::duration d) { co_await w->Timer(d); }
awaitable<void> FlushThen(std::shared_ptr<PacketUpWriter> w, std::shared_ptr<Event> done) {
  co_await w->Flush();
  done->Close();
}

// Subscribes before the first look at Closed, so a close that falls between the two still reaches
// w.
awaitable<void> WaitEvent(const std::shared_ptr<Event>& e) {
  auto w = Wakeup::New();
  e->Subscribe(w);
  while (!e->Closed()) co_await w->Wait();
  e->Unsubscribe(w);
}

// Reads until an error or the end of the stream, so it suspends for as long as the peer keeps the
// body open. A null body is accepted.
awaitable<void> Drain(StreamConnPtr body) {
  if (!body) co_return;
  std::array<uint8_t, 4096> buf{};
  while ((co_await body->Read(buf)).ok()) {
  }
  body->Close();
}

// The download side: set up once with a body or an error.
class WaitReader {
 public:
  // The first call wins. A body that comes after that, for instance once Close has put ErrClosed
  // here, is closed at once because nobody would read it.
  void Setup(StreamConnPtr body, Error err) {
    {
      std::lock_guard lk(mu_);
      if (set_) {
        if (body) body->Close();
        return;
      }
      set_ = true;
      body_ = std::move(body);
      err_ = std::move(err);
    }
    // Closed after the result is stored, so a reader woken by it finds body_ and err_ filled in.
    ready_->Close();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) {
    if (!ready_->Closed()) co_await WaitEvent(ready_);
    StreamConnPtr body;
    Error err;
    {
      std::lock_guard lk(mu_);
      // Copied out under the lock and read without it; the copy keeps the body alive if Close runs
      // meanwhile. Neither body nor error reads as the end of the stream.
      body = body_;
      err = err_;
    }
    if (!body) co_return err ? err : ErrEof();
    co_return co_await body->Read(b);
  }
  // Without waiting: a body still to come is closed when it arrives.
  Error Close() {
    // Does nothing if a result is already set, and then the body is closed below. Otherwise it
    // wakes waiting reads with ErrClosed.
    Setup(nullptr, ErrClosed());
    std::lock_guard lk(mu_);
    return body_ ? body_->Close() : Error();
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  StreamConnPtr body_;
  Error err_;
  std::shared_ptr<Event> ready_ = std::make_shared<Event>();
};

class ClientConn;
awaitable<void> CloseLater(std::shared_ptr<ClientConn> c);

// One XHTTP connection of the client.
class ClientConn : public StreamConn, public std::enable_shared_from_this<ClientConn> {
 public:
  StreamConnPtr pipe;                     // stream-one, stream-up
  std::shared_ptr<PacketUpWriter> writer;  // packet-up
  std::shared_ptr<WaitReader> reader = std::make_shared<WaitReader>();
  // Taken out under mu by the first Close, so repeated closes run it once.
  std::function<void()> onClose;
  // Guards onClose, the two addresses and stopTimer.
  std::mutex mu;
  AddrPtr local, remote;
  CancelFunc stopTimer;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Holds the connection until the read finishes, even if the caller drops its own reference
    // while this is suspended.
    auto self = shared_from_this();
    co_return co_await reader->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    // Dial sets either writer or pipe before it returns the connection, so one of the two is
    // there.
    if (writer) co_return co_await writer->Write(b);
    co_return co_await pipe->Write(b);
  }
  Error Close() override {
    Error e;
    if (pipe) e = pipe->Close();
    if (writer) {
      // The task owns the writer: the connection may be gone before it runs.
      if (!closingWriter_.exchange(true))
        Spawn(CloseWriter(writer), "xhttp packet-up close");
    }
    Error r = reader->Close();
    if (!e) e = r;
    std::function<void()> action;
    {
      std::lock_guard lk(mu);
      action = std::exchange(onClose, nullptr);
      if (stopTimer) std::exchange(stopTimer, nullptr)({});
    }
    // Runs after mu is released, so closing the transports happens without the lock.
    if (action) action();
    return e;
  }
  AddrPtr LocalAddr() const override {
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return local;
  }
  AddrPtr RemoteAddr() const override {
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return remote;
  }
  // A deadline closes the whole connection when it passes.
  Error SetDeadline(TimePoint t) override {
    std::lock_guard lk(mu);
    // The new deadline replaces the old one, and a zero time just removes it. Cancelling also
    // completes the old context, which is why the callback below ignores every error but
    // ErrDeadline.
    if (stopTimer) std::exchange(stopTimer, nullptr)({});
    if (t == TimePoint{}) return {};
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
    stopTimer = cancel;
    // Weak, so a pending deadline does not keep a dropped connection alive.
    std::weak_ptr<ClientConn> weak = weak_from_this();
    ctx->OnDone([weak, ctx = ctx.get()] {
      if (!ctx->Err().Is(ErrDeadline())) return;
      if (auto c = weak.lock()) Spawn(CloseLater(c), "xhttp deadline");
    });
    return {};
  }
  // Both directions share one timer: setting a read deadline replaces a write deadline, and either
  // one closes the whole connection.
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  std::atomic<bool> closingWriter_{false};
};

// Forwards round trips only: closing it leaves the shared transport alone.
class OnlyRoundTripper : public RoundTripper {
 public:
  explicit OnlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override {
    co_return co_await t_->RoundTrip(std::move(ctx), std::move(req), std::move(body));
  }
  void CloseTransport() override {}

 private:
  RoundTripperPtr t_;
};

bool Is2xx(int code) { return code >= 200 && code < 300; }

// Spawned work runs in plain functions that own what they use (a lambda
// coroutine's captures and parameters are not safe with GCC 12 here).
awaitable<void> CloseLater(std::shared_ptr<ClientConn> c) {
  c->Close();
  co_return;
}

awaitable<void> RunDownload(RoundTripperPtr t, ContextPtr ctx, Request req, StreamConnPtr body,
                            std::shared_ptr<WaitReader> reader, std::shared_ptr<Event> obtained, std::string mode) {
  auto resp = co_await t->RoundTrip(ctx, std::move(req), std::move(body));
  if (!resp) {
    // The reader gets its result before obtained is closed, since Dial reads the error from it as
    // soon as it wakes.
    reader->Setup(nullptr, resp.error());
    obtained->Close();
    co_return;
  }
  // stream-one takes any 2xx answer, while a separate download needs exactly 200: a 204 passes the
  // first and fails the second.
  const bool ok = mode == "stream-one" ? Is2xx(resp->StatusCode) : resp->StatusCode == 200;
  if (ok) {
    reader->Setup(resp->Body, {});
  } else {
    if (resp->Body) resp->Body->Close();
    reader->Setup(nullptr,
                  errorf("xhttp {} {}bad status: {}", mode, mode == "stream-one" ? "" : "download ", resp->Status));
  }
  obtained->Close();
}

awaitable<void> RunUpload(RoundTripperPtr t, ContextPtr ctx, Request req, StreamConnPtr body) {
  auto resp = co_await t->RoundTrip(ctx, std::move(req), body);
  if (!resp) {
    // Closes the reading end of the pipe, so writes on the connection fail instead of waiting for
    // a request that is gone.
    body->Close();
    co_return;
  }
  const int code = resp->StatusCode;
  co_await Drain(resp->Body);
  // A refused upload fails the connection's later writes.
  if (!Is2xx(code)) body->Close();
}

}  // namespace

// Gives 32 lowercase hex digits, high half of each byte first: 0xa7 becomes "a7".
std::string NewSessionID() {
  std::array<uint8_t, 16> b{};
  shadowsocks::RandomFill(b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kHex[v >> 4];
    s += kHex[v & 15];
  }
  return s;
}

// ---- packet-up writer ----


PacketUpWriter::PacketUpWriter(ContextPtr ctx, CancelFunc cancel, std::shared_ptr<const Config> cfg, int64_t postSize,
                               Range interval, std::string session, RoundTripperPtr transport)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      cfg_(std::move(cfg)),
      postSize_(std::max<int64_t>(postSize, 1)),  // a draw of 0 could never post
      interval_(interval),
      session_(std::move(session)),
      transport_(std::move(transport)) {}

// Counts sequence numbers handed out, so posts still running or failed are included.
uint64_t PacketUpWriter::Posted() const {
  std::lock_guard lk(mu_);
  return seq_;
}

awaitable<void> PacketUpWriter::Timer(Clock::duration d) {
  auto self = shared_from_this();
  (void)co_await WithContext(ctx_, [](Clock::duration d) -> awaitable<Status> {
    co_await Sleep(d);
    co_return Status{};
  }(d));
  // Runs even when the wait was cut short, because Flush is what clears timerArmed_ and wakes
  // waiting writers.
  co_await Flush();
}

// Returns once all of b is buffered and the buffer is below postSize_, not when it is delivered.
// With a post size of 1000, a write of 2500 bytes buffers 1000, waits for a flush, buffers 1000
// more, waits again, then leaves 500 and returns 2500.
awaitable<Result<size_t>> PacketUpWriter::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (true) {
    auto w = Wakeup::New();
    {
      std::lock_guard lk(mu_);
      // Posts run after the write that filled them has returned, so their failure shows up in a
      // later write.
      if (err_) co_return err_;
      while (done < b.size() && int64_t(buf_.size()) < postSize_) {
        size_t n = std::min(b.size() - done, size_t(postSize_) - buf_.size());
        buf_.append(reinterpret_cast<const char*>(b.data() + done), n);
        done += n;
      }
      // The first buffered byte arms the timer, and no second one starts until Flush clears the
      // flag. A full buffer does not post by itself; it too goes out when the timer ends.
      if (!buf_.empty() && !timerArmed_) {
        timerArmed_ = true;
        SpawnLocal(RunTimer(self, std::chrono::milliseconds(interval_.Rand())), "xhttp packet-up timer");
      }
      if (int64_t(buf_.size()) < postSize_ && done == b.size()) co_return b.size();
      // A full buffer waits for its post.
      flushed_.Add(w);
    }
    co_await w->Wait();
    std::lock_guard lk(mu_);
    flushed_.Remove(w);
  }
}

awaitable<void> PacketUpWriter::Flush() {
  auto self = shared_from_this();
  // One post at a time; writers wait meanwhile.
  while (true) {
    auto w = Wakeup::New();
    {
      std::lock_guard lk(mu_);
      // posting_ serves as a lock that can be held across co_await, which mu_ must not be.
      if (!posting_) {
        posting_ = true;
        break;
      }
      flushed_.Add(w);
    }
    co_await w->Wait();
    std::lock_guard lk(mu_);
    flushed_.Remove(w);
  }
  std::string data;
  {
    std::lock_guard lk(mu_);
    // Cleared before the post starts, so bytes written while it runs arm the next timer.
    timerArmed_ = false;
    if (!err_) data.swap(buf_);
  }
  if (!data.empty()) {
    auto st = co_await Post(std::move(data));
    std::lock_guard lk(mu_);
    // The first error stays: later writes return it, and later flushes leave the buffer unsent.
    if (!st.ok() && !err_) err_ = st.error();
  }
  std::lock_guard lk(mu_);
  posting_ = false;
  // Wakes writers stopped by a full buffer as well as flushes waiting for their turn; each checks
  // its condition again.
  flushed_.NotifyAll();
}

awaitable<Status> PacketUpWriter::Post(std::string data) {
  Request req;
  req.Method = cfg_->NormalizedUplinkHTTPMethod();
  req.URL = BaseURL(*cfg_);
  req.Host = cfg_->Host;
  std::string seq;
  {
    std::lock_guard lk(mu_);
    // Numbers start at 0 and go out in order because Flush runs one post at a time. A post that
    // fails has used up its number.
    seq = std::to_string(seq_++);
  }
  if (auto st = FillPacketRequest(*cfg_, req, session_, seq, data); !st.ok()) co_return st;
  auto resp = co_await transport_->RoundTrip(ctx_, std::move(req), nullptr);
  if (!resp) co_return resp.error();
  co_await Drain(resp->Body);
  if (resp->StatusCode != 200) co_return errorf("xhttp packet-up bad status: {}", resp->Status);
  co_return Status{};
}

awaitable<void> PacketUpWriter::Close() {
  auto self = shared_from_this();
  auto done = std::make_shared<Event>();
  // Runs as its own task so that the wait here can be limited to one second. It waits for a
  // running post, then sends what is left in the buffer.
  Spawn(FlushThen(self, done), "xhttp packet-up flush");
  auto [wait, stop] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto w = Wakeup::New();
  done->Subscribe(w);
  // The flush and the timeout wake the same w, and the loop ends on whichever comes first.
  auto id = wait->OnDone([w] { w->Notify(); });
  while (!done->Closed() && !wait->Done()) co_await w->Wait();
  done->Unsubscribe(w);
  wait->RemoveCallback(id);
  stop({});
  // Comes after the wait because posts run under this context; cancelling earlier would cut off
  // the last one.
  cancel_({});
  transport_->CloseTransport();
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                            TransportMaker download, bool reality) {
  std::shared_ptr<Client> c(new Client());
  std::string mode = cfg->Mode.empty() ? "auto" : cfg->Mode;
  // Without reality auto means packet-up. With it, separate download settings select stream-up,
  // and otherwise stream-one is used.
  if (mode == "auto") mode = !reality ? "packet-up" : (cfg->DownloadConfig ? "stream-up" : "stream-one");
  if (mode != "stream-one" && mode != "stream-up" && mode != "packet-up")
    return errorf("xhttp mode {} is not implemented yet", mode);
  auto size = cfg->GetNormalizedScMaxEachPostBytes();
  if (!size) return size.error();
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return interval.error();
  c->mode_ = mode;
  c->cfg_ = cfg;
  c->postSize_ = *size;
  c->postInterval_ = *interval;
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  c->upload_ = std::move(upload);
  c->download_ = std::move(download);
  if (cfg->ReuseConfig) {
    auto m = ReuseManager::New(cfg->ReuseConfig, c->upload_);
    if (!m) return m.error();
    c->uploadReuse_ = *m;
    // Replaced after the manager has received the plain maker; from here on Dial gets its
    // transports from the manager.
    c->upload_ = [m = *m] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->download_) return Error::New("xhttp: download manager requires download transport maker");
      // Download settings without reuse settings of their own reuse like the uploads.
      auto dm = ReuseManager::New(
          cfg->DownloadConfig->ReuseConfig ? cfg->DownloadConfig->ReuseConfig : cfg->ReuseConfig, c->download_);
      if (!dm) return dm.error();
      c->downloadReuse_ = *dm;
      c->download_ = [dm = *dm] { return dm->GetTransport(); };
    }
  }
  return c;
}

Error Client::Close() {
  // ctx_ is the parent of the contexts Dial creates, so this also ends connections that are still
  // open.
  cancel_({});
  if (uploadReuse_) uploadReuse_->Close();
  if (downloadReuse_) downloadReuse_->Close();
  return {};
}

awaitable<Result<StreamConnPtr>> Client::Dial(ContextPtr dialCtx) {
  auto self = shared_from_this();
  const Config& up = *cfg_;
  const Config& down = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  RoundTripperPtr upT = upload_();
  RoundTripperPtr downT;
  // Without a download maker both directions share upT. The wrapper keeps closing the download
  // side from closing the transport the uploads still use.
  if (mode_ != "stream-one") downT = download_ ? download_() : std::make_shared<OnlyRoundTripper>(upT);

  // Derived from the client's context, so the connection outlives the dial. dialCtx can cancel it
  // just until the callback is removed, on failure or once a connection is obtained.
  auto [connCtx, connCancel] = Context::WithCancel(ctx_);
  auto linkId = dialCtx->OnDone([cancel = connCancel, dialCtx] { cancel(dialCtx->Err()); });
  auto conn = std::make_shared<ClientConn>();
  auto obtained = std::make_shared<Event>();
  // obtained is closed on success and on failure alike; this flag tells Dial which it was, so it
  // is set before the event closes.
  auto got = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<ClientConn> weakConn = conn;

  auto fail = [&](Error e) -> Result<StreamConnPtr> {
    dialCtx->RemoveCallback(linkId);
    if (conn->pipe) conn->pipe->Close();
    upT->CloseTransport();
    if (downT) downT->CloseTransport();
    connCancel({});
    return e;
  };

  Request dreq;
  dreq.URL = BaseURL(mode_ == "stream-one" ? up : down);
  dreq.Host = mode_ == "stream-one" ? up.Host : down.Host;
  dreq.GotConn = [weakConn, obtained, got](AddrPtr local, AddrPtr remote) {
    if (auto c = weakConn.lock()) {
      std::lock_guard lk(c->mu);
      c->local = std::move(local);
      c->remote = std::move(remote);
    }
    got->store(true);
    obtained->Close();
  };
  std::string session;
  StreamConnPtr body;  // stream-one's request body
  StreamConnPtr upBody;
  if (mode_ == "stream-one") {
    auto [w, r] = net::deadline::Pipe();
    conn->pipe = w;
    body = r;
    dreq.Method = up.NormalizedUplinkHTTPMethod();
    dreq.StreamBody = true;
    if (auto st = FillStreamRequest(up, dreq, ""); !st.ok()) co_return fail(st.error());
  } else {
    // The same ID goes into the download request and the uploads of this connection.
    session = NewSessionID();
    dreq.Method = "GET";
    if (auto st = FillStreamRequest(down, dreq, session); !st.ok()) co_return fail(st.error());
  }

  const std::string mode = mode_;
  std::function<void()> closeAction;
  if (mode == "stream-up") {
    auto [w, r] = net::deadline::Pipe();
    conn->pipe = w;
    upBody = r;
    // Captures the parts and not conn, which stores this function and would otherwise keep itself
    // alive.
    closeAction = [r = upBody, upT, downT, connCancel] {
      r->Close();
      upT->CloseTransport();
      downT->CloseTransport();
      connCancel({});
    };
  } else if (mode == "packet-up") {
    // A child of ctx_ and not of connCtx, so the connCancel in closeAction does not stop the
    // writer's last flush. That is also why closeAction leaves upT to PacketUpWriter::Close. The
    // post size is drawn once here, the interval anew for each timer.
    auto [wctx, wcancel] = Context::WithCancel(ctx_);
    conn->writer = std::make_shared<PacketUpWriter>(wctx, wcancel, cfg_, postSize_.Rand(), postInterval_, session, upT);
    closeAction = [downT, connCancel] {
      downT->CloseTransport();
      connCancel({});
    };
  } else {
    closeAction = [r = body, upT, connCancel] {
      r->Close();
      upT->CloseTransport();
      connCancel({});
    };
  }
  conn->onClose = closeAction;

  // The download (stream-one: the only request) runs on its own task.
  auto reader = conn->reader;
  RoundTripperPtr dT = mode == "stream-one" ? upT : downT;
  SpawnLocal(RunDownload(dT, connCtx, std::move(dreq), body, reader, obtained, mode), "xhttp download");

  co_await WaitEvent(obtained);
  if (!got->load()) {
    // The reader holds the round trip's error.
    std::array<uint8_t, 1> probe{};
    // RunDownload has already stored its result, so this does not wait for Setup. Even a read that
    // succeeds fails the dial, with ErrEof.
    auto r = co_await reader->Read(probe);
    co_return fail(r ? ErrEof() : r.error());
  }
  dialCtx->RemoveCallback(linkId);

  if (mode == "stream-up") {
    Request ureq;
    ureq.Method = up.NormalizedUplinkHTTPMethod();
    ureq.URL = BaseURL(up);
    ureq.Host = up.Host;
    ureq.StreamBody = true;
    if (auto st = FillStreamRequest(up, ureq, session); !st.ok()) {
      // onClose is set by now, so closing the connection releases the transports and cancels the
      // running download.
      conn->Close();
      co_return st.error();
    }
    SpawnLocal(RunUpload(upT, connCtx, std::move(ureq), upBody), "xhttp stream-up upload");
  }
  co_return StreamConnPtr(conn);
}

}  // namespace krav::transport::xhttp
