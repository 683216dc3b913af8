/*
 * Serves HTTP exchanges and turns them into stream connections for the configured handler.
 * ServeHTTP checks host, path and padding, then picks an upload, a download or a single two-way
 * exchange. Uploads feed a session's UploadQueue; the download joins that queue with its own
 * answer body into one ServerConn, so either side may arrive first. Sessions stay in a map under
 * mu_ until their connection closes or the reaper finds no download in time. ServerStream borrows
 * the exchange by reference, so an exchange with a running answer is closed and then drained
 * before its coroutine returns.
 */
#include "transport/xhttp/server.hpp"

#include "common/log/log.hpp"
#include "net/conn/deadline_conn.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/xhttp/padding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace krav::transport::xhttp {

namespace {

using net::deadline::Event;
using net::deadline::Wakeup;

// Lower-cases the text and cuts off a port for SameHost. "Example.com:443" gives "example.com" and
// "[::1]:443" gives "::1", while "::1" has more than one colon and comes back whole.
std::string HostOnly(std::string_view h) {
  std::string s(h);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "[v6]:port", "host:port"; a bare IPv6 text keeps its colons.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string::npos && (close + 1 == s.size() || s[close + 1] == ':')) return s.substr(1, close - 1);
    return s;
  }
  auto colon = s.rfind(':');
  if (colon != std::string::npos && s.find(':') == colon) return s.substr(0, colon);
  return s;
}

// Waits until ctx ends or done closes.
awaitable<void> WaitEither(const ContextPtr& ctx, const std::shared_ptr<Event>& done) {
  // The wakeup is registered with both sources before the first check, so an end that comes
  // between check and wait still reaches it. Both registrations are taken back before returning.
  auto w = Wakeup::New();
  auto id = ctx->OnDone([w] { w->Notify(); });
  done->Subscribe(w);
  while (!ctx->Done() && !done->Closed()) co_await w->Wait();
  done->Unsubscribe(w);
  ctx->RemoveCallback(id);
}

// The writing end of an answer, closed once.
class ServerStream : public StreamConn, public std::enable_shared_from_this<ServerStream> {
 public:
  explicit ServerStream(ServerExchange& x) : x_(x) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto self = shared_from_this();
    // After Close a read reports the end of the stream, while a write reports a closed pipe.
    if (!Enter()) co_return ErrEof();
    auto r = co_await x_.ReadBody(b);
    Leave();
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One writer at a time; the front's write is not for two tasks.
    auto self = shared_from_this();
    if (closed_.load()) co_return net::deadline::ErrClosedPipe();
    std::shared_ptr<Wakeup> w;  // only when another write is under way
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (!writing_) {
          writing_ = true;
          break;
        }
        // Made once and added again on each pass, since it is taken off the list after the wait.
        // Waking grants nothing: the loop tests writing_ again, as another writer may have been
        // quicker.
        if (!w) w = Wakeup::New();
        waiters_.Add(w);
      }
      co_await w->Wait();
      std::lock_guard lk(mu_);
      waiters_.Remove(w);
    }
    Status st;
    // Close may have come while this write waited its turn, so Enter tests again. The writing_
    // flag is cleared below on this path too, or later writers would wait forever.
    if (!Enter()) {
      st = net::deadline::ErrClosedPipe();
    } else {
      st = co_await x_.Write(b);
      Leave();
    }
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      waiters_.NotifyAll();
    }
    if (!st.ok()) co_return st.error();
    co_return b.size();
  }
  Error Close() override {
    {
      // Setting closed_ and counting this call share one lock: Enter refuses newcomers from here
      // on, and Drain cannot see zero until CloseBody has returned.
      std::lock_guard lk(mu_);
      if (closed_.exchange(true)) return {};
      ++active_;  // the body's close is inside the exchange too
    }
    // CloseBody ends a pending read, which lets that read reach Leave. Closing done_ then wakes
    // the serving coroutine out of WaitEither.
    Error e = x_.CloseBody();
    done_->Close();
    Leave();
    return e;
  }
  AddrPtr LocalAddr() const override { return x_.LocalAddr(); }
  AddrPtr RemoteAddr() const override { return x_.RemoteAddr(); }
  // Deadlines are accepted and ignored at this level; the connection given to the handler is
  // wrapped in NewDeadlineConn.
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  const std::shared_ptr<Event>& Done() const { return done_; }

  // After Close: waits until no read or write is inside the exchange, so
  // the front may end it.
  awaitable<void> Drain() {
    auto w = Wakeup::New();
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (active_ == 0) break;
        waiters_.Add(w);
      }
      co_await w->Wait();
      std::lock_guard lk(mu_);
      waiters_.Remove(w);
    }
  }

 private:
  // Admits a call into the exchange; a true result must be paired with Leave, or Drain never
  // returns.
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_.load()) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0) waiters_.NotifyAll();
  }

  // Borrowed from the front: use it between Enter and Leave, because the front may end it once
  // Drain has returned.
  ServerExchange& x_;
  std::atomic<bool> closed_{false};
  int active_ = 0;
  std::shared_ptr<Event> done_ = std::make_shared<Event>();
  std::mutex mu_;
  bool writing_ = false;
  // Holds queued writers and Drain alike, so wake-ups go to all and each waiter tests its own
  // condition again.
  net::deadline::WaiterList waiters_;
};

// An established XHTTP connection: reads from the upload queue (or the
// request body), writes to the answer; its close runs the close action.
class ServerConn : public StreamConn, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<ServerStream> w, std::shared_ptr<UploadQueue> q, std::function<void()> onClose)
      : w_(std::move(w)), q_(std::move(q)), onClose_(std::move(onClose)) {}
  // Dropping the last reference closes as well; closed_ turns a repeated Close into a no-op, so
  // onClose_ runs at most once.
  ~ServerConn() override { Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto self = shared_from_this();
    // The queue is null for stream-one, where the upload is the request body of the same exchange.
    if (q_) co_return co_await q_->Read(b);
    co_return co_await w_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    co_return co_await w_->Write(b);
  }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error e = w_->Close();
    // The queue is closed even when closing the stream failed, and the first error is the one
    // returned.
    if (q_) {
      Error qe = q_->Close();
      if (!e) e = qe;
    }
    if (onClose_) onClose_();
    return e;
  }
  Error CloseWrite() override { return w_->Close(); }
  AddrPtr LocalAddr() const override { return w_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return w_->RemoteAddr(); }

 private:
  std::shared_ptr<ServerStream> w_;
  std::shared_ptr<UploadQueue> q_;
  std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
};

// Gives Sleep a Status result, so that WithContext can cut the pause short.
awaitable<Status> SleepSeconds(int64_t s) {
  co_await Sleep(std::chrono::seconds(s));
  co_return Status{};
}

// Padding now and then keeps middle boxes from timing the answer out.
awaitable<void> KeepAlive(std::shared_ptr<ServerStream> w, ContextPtr ctx, Range padding, Range secs) {
  while (!ctx->Done()) {
    // At least one byte is sent, even when the range yields zero.
    std::string pad(static_cast<size_t>(std::max<int64_t>(padding.Rand(), 1)), 'X');
    auto n = co_await w->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pad.data()), pad.size()));
    // Writes fail once the stream is closed, which ends the loop even if the context still runs.
    if (!n) co_return;
    (void)co_await WithContext(ctx, SleepSeconds(secs.Rand()));
  }
}

// The first header asks nginx-style proxies not to buffer the answer, which would hold back a
// stream that stays open. The event-stream type is left out for stream-one or when the
// configuration turns it off.
void LongAnswerHeaders(const Config& c, Header& h, bool streamOne) {
  SetHeader(h, "X-Accel-Buffering", "no");
  SetHeader(h, "Cache-Control", "no-store");
  if (!streamOne && !c.NoSSEHeader) SetHeader(h, "Content-Type", "text/event-stream");
}

// Reads at most one byte past the limit, so the caller can tell a body that just fits from one too
// large. With limit 10, a 10-byte body returns 10 bytes; a longer one stops at 11 and fails the
// caller's size check.
awaitable<Result<std::string>> ReadBodyUpTo(ServerExchange& x, size_t limit) {
  std::string out;
  std::array<uint8_t, 16384> buf{};
  while (out.size() <= limit) {
    size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto n = co_await x.ReadBody(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (n.error().Is(ErrEof())) break;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

}  // namespace

bool SameHost(std::string_view a, std::string_view b) { return HostOnly(a) == HostOnly(b); }

Result<std::shared_ptr<ServerHandler>> ServerHandler::New(ServerOptions o) {
  // The constructor is private, so make_shared cannot reach it. The ranges are normalised once
  // here, and a bad one fails New before a request is served.
  std::shared_ptr<ServerHandler> h(new ServerHandler(std::move(o)));
  auto padding = h->o_.Config.GetNormalizedXPaddingBytes();
  if (!padding) return padding.error();
  auto post = h->o_.Config.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto keep = h->o_.Config.GetNormalizedScStreamUpServerSecs();
  if (!keep) return keep.error();
  auto buffered = h->o_.Config.GetNormalizedScMaxBufferedPosts();
  if (!buffered) return buffered.error();
  h->padding_ = *padding;
  h->postSize_ = *post;
  h->keepAlive_ = *keep;
  h->bufferedPosts_ = *buffered;
  h->budget_ = std::make_shared<ByteBudget>(h->o_.MaxOutOfOrderBytes);
  return h;
}

size_t ServerHandler::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t ServerHandler::PendingSessions() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// Finds or creates the session under one lock, so an upload and a download racing on one id get
// the same object. The cap counts sessions without a download: with a cap of 2 and two waiting, a
// third new id gets null, while known ids still work.
ServerHandler::SessionPtr ServerHandler::UpsertSession(const std::string& id) {
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    if (pending_ >= o_.MaxPendingSessions) return nullptr;
    s = std::make_shared<Session>();
    s->Queue = std::make_shared<UploadQueue>(static_cast<uint64_t>(bufferedPosts_.Max), budget_);
    sessions_[id] = s;
    ++pending_;
  }
  // The reaper holds the handler weakly, so waiting for a download does not keep the handler
  // alive.
  Spawn(Reap(weak_from_this(), life_, o_.SessionWait, id, s), "xhttp session reaper");
  return s;
}

awaitable<void> ServerHandler::Reap(std::weak_ptr<ServerHandler> h, ContextPtr life, std::chrono::milliseconds wait,
                                    std::string id, SessionPtr s) {
  // The wait ends by timeout, by the end of the handler's life or by the download's event; the
  // event alone spares the session.
  auto [ctx, cancel] = Context::WithTimeout(life, wait);
  co_await WaitEither(ctx, s->ConnectedEvent);
  cancel({});
  if (s->ConnectedEvent->Closed()) co_return;
  if (auto self = h.lock()) self->DeleteSession(id, s);
}

void ServerHandler::DeleteSession(const std::string& id, const SessionPtr& s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  // The pointer is compared as well as the id, because the id may by now name a newer session that
  // a late close must not remove.
  if (it == sessions_.end() || it->second != s) return;
  // A connected session already left the pending count in Download, so it must not be subtracted
  // twice.
  if (!s->Connected) --pending_;
  // This runs under mu_, and the queue closes its reader under its own lock, so the lock order is
  // handler, queue, stream. Code reached from these closes must not take the handler's mu_.
  s->Queue->Close();
  sessions_.erase(it);
}

awaitable<void> ServerHandler::ErrorAnswer(ServerExchange& x, int status, std::string_view message) {
  SetHeader(x.ResponseHeader(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(x.ResponseHeader(), "X-Content-Type-Options", "nosniff");
  std::string body = std::string(message) + "\n";
  // WriteHeader sends the headers set so far, so they come first; the body is skipped when it
  // fails.
  if ((co_await x.WriteHeader(status)).ok())
    (void)co_await x.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

bool ServerHandler::OnPath(std::string_view path) const {
  // A plain prefix test: if the normalized path is "/a/", then "/a/b" matches and "/a" does not.
  const std::string p = o_.Config.NormalizedPath();
  return path.compare(0, p.size(), p) == 0;
}

awaitable<void> ServerHandler::ServeHTTP(ServerExchange& x) {
  // Keeps the handler alive across the awaits below.
  auto self = shared_from_this();
  const Config& c = o_.Config;
  const Request& r = x.Req();
  const std::string p = c.NormalizedPath();
  const bool onPath = OnPath(r.URL.path);
  // The fallback takes requests off the path; a wrong host on the right path still gets 404. An
  // empty configured host accepts any.
  if (o_.Fallback && !onPath) co_return co_await o_.Fallback(x);
  if ((!c.Host.empty() && !SameHost(r.Host, c.Host)) || !onPath) co_return co_await ErrorAnswer(x, 404, "404 page not found");

  // Set before the branches below, so that the OPTIONS answer, later errors and the 200 answers
  // all carry these headers and the padding.
  WriteResponseHeader(c, x.ResponseHeader(), r.Method, r.Header);
  const int padLen = static_cast<int>(padding_.Rand());
  if (c.XPaddingObfsMode)
    ApplyXPaddingToResponse(x.ResponseHeader(), padLen,
                            {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, "", c.XPaddingMethod});
  else
    ApplyXPaddingToResponse(x.ResponseHeader(), padLen, {"header", "", "X-Padding", "", "repeat-x"});
  if (r.Method == "OPTIONS") {
    (void)co_await x.WriteHeader(200);
    co_return;
  }
  // Checked before the session lookup, so a request with bad padding never creates a session.
  const std::string pad = ExtractXPaddingFromRequest(c, r, c.XPaddingObfsMode);
  if (!IsPaddingValid(c, pad, padding_.Min, padding_.Max, c.XPaddingMethod))
    co_return co_await ErrorAnswer(x, 400, "invalid xpadding");

  auto [session, seq] = ExtractSessionAndSeq(c, r, p);
  SessionPtr s;
  if (!session.empty()) {
    s = UpsertSession(session);
    if (!s) co_return co_await ErrorAnswer(x, 503, "too many pending sessions");
  }
  const std::string mode = c.NormalizedMode();
  const bool get = r.Method == "GET";
  // In mode "auto", a POST with a session and seq 7 is one packet, without a seq it is a whole
  // stream-up body, and with neither it is stream-one. A GET needs a session and no seq.
  if (!get && s && seq.empty() && (mode == "auto" || mode == "stream-up")) co_return co_await StreamUpUpload(x, s);
  if (!get && s && !seq.empty() && (mode == "auto" || mode == "packet-up"))
    co_return co_await PacketUpUpload(x, s, seq);
  if (get && s && seq.empty() && (mode == "auto" || mode == "packet-up" || mode == "stream-up"))
    co_return co_await Download(x, session, s);
  if (get) co_return co_await ErrorAnswer(x, 404, "404 page not found");
  if (!s && seq.empty() && (mode == "auto" || mode == "stream-one" || mode == "stream-up"))
    co_return co_await StreamOne(x);
  co_return co_await ErrorAnswer(x, 404, "404 page not found");
}

awaitable<void> ServerHandler::StreamUpUpload(ServerExchange& x, const SessionPtr& s) {
  auto stream = std::make_shared<ServerStream>(x);
  Packet packet;
  packet.Reader = stream;
  // The stream is queued before the 200 goes out, so a second body for the session can still be
  // refused with 409.
  auto st = co_await s->Queue->Push(std::move(packet));
  if (!st.ok()) co_return co_await ErrorAnswer(x, 409, st.error().Message());
  LongAnswerHeaders(o_.Config, x.ResponseHeader(), false);
  if (!(co_await x.WriteHeader(200)).ok()) {
    stream->Close();
    co_return;
  }
  auto [kctx, kcancel] = Context::WithCancel(x.Context());
  if (HasHeaderValue(x.Req().Header, "Referer") && keepAlive_.Max > 0) {
    Spawn(KeepAlive(stream, kctx, padding_, keepAlive_), "xhttp stream-up keep-alive");
  }
  // Returns when the peer goes away or the stream is closed, for instance through the queue's
  // Close. Drain then waits for a last keep-alive write or body read to leave x.
  co_await WaitEither(x.Context(), stream->Done());
  kcancel({});
  stream->Close();
  co_await stream->Drain();
}

awaitable<void> ServerHandler::PacketUpUpload(ServerExchange& x, const SessionPtr& s, const std::string& seq) {
  const Config& c = o_.Config;
  const Request& r = x.Req();
  const auto limit = static_cast<size_t>(std::max<int64_t>(postSize_.Max, 0));
  const std::string placement = c.NormalizedUplinkDataPlacement();
  const std::string& key = c.UplinkDataKey;
  std::string headerData, cookieData, bodyData;
  if (placement == "auto" || placement == "header") {
    std::string joined;
    // Pieces are numbered from 0 and the first gap ends the run: with key-0, key-1 and key-3, two
    // are joined.
    for (size_t i = 0;; ++i) {
      std::string v = GetHeader(r.Header, key + "-" + std::to_string(i));
      if (v.empty()) break;
      joined += v;
      // Base64 turns 4 characters into 3 bytes. With limit 300 the loop stops past 608 characters,
      // which stand for some 456 bytes.
      if (joined.size() > limit * 2 + 8) break;  // already too large once decoded
    }
    auto dec = DecodeBase64URL(joined);
    if (!dec) co_return co_await ErrorAnswer(x, 400, "invalid base64 in header's payload");
    headerData = std::move(*dec);
  }
  if (placement == "auto" || placement == "cookie") {
    std::string joined;
    for (size_t i = 0;; ++i) {
      auto v = Cookie(r, key + "_" + std::to_string(i));
      if (!v) break;
      joined += *v;
      if (joined.size() > limit * 2 + 8) break;
    }
    auto dec = DecodeBase64URL(joined);
    if (!dec) co_return co_await ErrorAnswer(x, 400, "invalid base64 in cookies' payload");
    cookieData = std::move(*dec);
  }
  if (placement == "auto" || placement == "body") {
    // Refuses a declared length early; an unknown length is -1 and passes, so ReadBodyUpTo and the
    // check on the joined payload bound it.
    if (r.ContentLength > int64_t(limit)) co_return co_await ErrorAnswer(x, 413, "body too large");
    auto body = co_await ReadBodyUpTo(x, limit);
    if (!body) co_return co_await ErrorAnswer(x, 400, "failed to read body");
    bodyData = std::move(*body);
  }
  std::string payload;
  // The order is fixed: header, cookie, body. Each part may fit alone, so the limit is tested
  // again on the sum.
  if (placement == "auto") payload = headerData + cookieData + bodyData;
  else if (placement == "body") payload = std::move(bodyData);
  else if (placement == "cookie") payload = std::move(cookieData);
  else if (placement == "header") payload = std::move(headerData);
  if (payload.size() > limit) co_return co_await ErrorAnswer(x, 413, "body too large");

  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
  // The number must use up the whole text: "12a" stops at the "a" and is refused, as is a value
  // beyond 64 bits.
  if (ec != std::errc() || ptr != seq.data() + seq.size()) co_return co_await ErrorAnswer(x, 400, "invalid xhttp seq");
  const bool empty = payload.empty();
  Packet packet;
  packet.Seq = n;
  packet.Payload = std::move(payload);
  // Push may wait while the queue is full, so it is tied to the request and given up when the peer
  // leaves.
  auto st = co_await WithContext(x.Context(), s->Queue->Push(std::move(packet)));
  if (!st.ok()) {
    if (st.error().Is(ErrBudgetExceeded())) co_return co_await ErrorAnswer(x, 503, "too many buffered posts");
    co_return co_await ErrorAnswer(x, 500, st.error().Message());
  }
  if (empty) SetHeader(x.ResponseHeader(), "Cache-Control", "no-store");
  (void)co_await x.WriteHeader(200);
}

awaitable<void> ServerHandler::Download(ServerExchange& x, const std::string& id, const SessionPtr& s) {
  {
    std::lock_guard lk(mu_);
    if (!s->Connected) {
      s->Connected = true;
      // The reaper may have removed the session first and lowered pending_ itself, so it is
      // lowered here only while the map still holds this session.
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second == s) --pending_;
    }
  }
  // Tells the reaper to let the session be.
  s->ConnectedEvent->Close();
  LongAnswerHeaders(o_.Config, x.ResponseHeader(), false);
  if (!(co_await x.WriteHeader(200)).ok()) {
    // No connection exists yet whose close would remove the session, so it is done here.
    DeleteSession(id, s);
    co_return;
  }
  auto stream = std::make_shared<ServerStream>(x);
  std::weak_ptr<ServerHandler> weak = weak_from_this();
  // The close action holds the handler weakly, so an open connection does not prolong the
  // handler's life.
  auto conn = std::make_shared<ServerConn>(stream, s->Queue, [weak, id, s] {
    if (auto h = weak.lock()) h->DeleteSession(id, s);
  });
  Spawn(o_.Handler(net::NewDeadlineConn(conn)), "xhttp connection");
  // The connection handler runs on its own coroutine, while this one stays to keep x valid until
  // the stream ends.
  co_await WaitEither(x.Context(), stream->Done());
  conn->Close();
  co_await stream->Drain();
}

awaitable<void> ServerHandler::StreamOne(ServerExchange& x) {
  LongAnswerHeaders(o_.Config, x.ResponseHeader(), true);
  if (!(co_await x.WriteHeader(200)).ok()) co_return;
  auto stream = std::make_shared<ServerStream>(x);
  // Without a queue, reads come from the request body; without a session, there is no close action
  // to run.
  auto conn = std::make_shared<ServerConn>(stream, nullptr, nullptr);
  Spawn(o_.Handler(net::NewDeadlineConn(conn)), "xhttp connection");
  co_await WaitEither(x.Context(), stream->Done());
  conn->Close();
  co_await stream->Drain();
}

}  // namespace krav::transport::xhttp
