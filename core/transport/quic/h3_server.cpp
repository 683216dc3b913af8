// The server role of h3.hpp: nghttp3's server connection fed by the
// streams the owner routes here; each request head starts the handler,
// which pulls the body off its stream as it reads.
#include "transport/quic/h3.hpp"
#include "transport/quic/copy_bytes.hpp"
#include "transport/quic/h3_fields.hpp"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace krav::transport::quic {

struct ServerReq;

struct H3Server::Impl : std::enable_shared_from_this<H3Server::Impl> {
  ConnPtr quic;
  Handler handler;
  mutable std::mutex mu;  // guards nghttp3 and every request's state
  nghttp3_conn* h3 = nullptr;
  std::map<int64_t, StreamPtr> out;
  // Requests by stream: nghttp3 knows a stream only from its first bytes
  // on, so its user data is set when the head begins.
  std::map<int64_t, ServerReq*> reqs;
  Error err;
  // A body write's flush waits on the connection's lane behind what is
  // ready there (flushSoon).
  std::atomic<bool> flushPosted{false};

  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
  }
  static Impl* Of(void* user) { return static_cast<Impl*>(user); }

  void failLocked(int rv) {
    if (!err) err = errorf("http3: {}", nghttp3_strerror(rv));
    (void)quic->CloseWithError(nghttp3_err_infer_quic_app_error_code(rv), "");
  }

  // Hands what nghttp3 has for its streams to the QUIC streams, until it
  // has nothing more: the pieces (frame heads, body chunks) are copied
  // there together, so they count as acknowledged at once and nghttp3
  // holds none of the body views when this returns.
  // Whether anything went to a QUIC stream (a flush of the connection is
  // then due).
  bool flushLocked() {
    bool sent = false;
    if (err) return sent;
    for (int guard = 0; guard < 4096; ++guard) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (n < 0) {
        failLocked(int(n));
        return sent;
      }
      if (sid < 0) return sent;
      size_t total = 0;
      std::span<const uint8_t> parts[16];
      for (nghttp3_ssize i = 0; i < n; ++i) {
        parts[i] = {vec[i].base, vec[i].len};
        total += vec[i].len;
      }
      if (auto it = out.find(sid); it != out.end() && (n > 0 || fin != 0)) {
        (void)it->second->Send(std::span<const std::span<const uint8_t>>(parts, size_t(n)), fin != 0);
        sent = true;
      }
      if (int rv = nghttp3_conn_add_write_offset(h3, sid, total); rv != 0) {
        failLocked(rv);
        return sent;
      }
      // Copied into the QUIC stream: nghttp3 may let go of it now.
      if (total > 0) (void)nghttp3_conn_add_ack_offset(h3, sid, total);
    }
    return sent;
  }

  // Flushes the connection once what is ready on its lane ran: a relay
  // whose next piece waits in its source's socket writes it first, and
  // both go out in one burst rather than one per piece.
  void flushSoon() {
    if (flushPosted.exchange(true)) return;
    asio::post(quic->GetExecutor(), [self = shared_from_this()] {
      self->flushPosted.store(false);
      self->quic->Flush();
    });
  }

  // *sent: whether nghttp3 had something to send after it (a flush of the
  // connection is then due).
  bool readLocked(int64_t sid, const uint8_t* data, size_t len, bool fin, bool* sent = nullptr) {
    if (err) return false;
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3, sid, data, len, fin ? 1 : 0);
    if (rv < 0) {
      failLocked(int(rv));
      return false;
    }
    bool s = flushLocked();
    if (sent) *sent = s;
    return true;
  }

  static awaitable<void> ReadUni(std::shared_ptr<Impl> self, StreamPtr s) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto r = co_await s->Read(buf);
      bool more;
      {
        std::lock_guard l(self->mu);
        if (r.ok())
          more = self->readLocked(s->ID(), buf.data(), *r, false);
        else
          more = r.error().Is(ErrEof()) && self->readLocked(s->ID(), nullptr, 0, true) && false;
      }
      self->quic->Flush();
      if (!more) co_return;
    }
  }

  static awaitable<void> Serve(std::shared_ptr<Impl> self, StreamPtr s, std::vector<uint8_t> head);

  static int BeginHeaders(nghttp3_conn* c, int64_t sid, void* user, void*) {
    auto* self = Of(user);
    if (auto it = self->reqs.find(sid); it != self->reqs.end())
      (void)nghttp3_conn_set_stream_user_data(c, sid, it->second);
    return 0;
  }
  static int RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void*, void* su);
  static int EndHeaders(nghttp3_conn*, int64_t, int, void*, void* su);
  static int RecvData(nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* su);
  static int EndStream(nghttp3_conn*, int64_t, void*, void* su);
  static int ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void*, void* su);
  static int Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* su);
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* su);
};

// One request's state; its fields are touched under the server's lock.
struct ServerReq final : H3ServerRequest {
  std::shared_ptr<H3Server::Impl> srv;
  StreamPtr s;
  int64_t sid = 0;
  H3Request head;
  size_t headerBytes = 0;
  bool headDone = false, bodyEnded = false, badHead = false;
  Error reset;
  // Body bytes go straight into the reader's buffer while one is given
  // (direct), the rest waits in pending.
  std::span<uint8_t> direct;
  size_t directN = 0;
  std::vector<uint8_t> pending;
  size_t pendingOff = 0;
  std::vector<uint8_t> scratch;  // one read of the QUIC stream
  // The response body: views of the writer's bytes, handed out to nghttp3
  // from `handed` on and dropped as it acknowledges them. They live only
  // inside Write: its flush copies them all into the QUIC stream.
  std::deque<std::span<const uint8_t>> chunks;
  size_t handed = 0, ackedInFront = 0;
  bool responded = false, endQueued = false, withBody = false;

  const H3Request& Head() const override { return head; }

  // Feeds one more read of the QUIC stream to nghttp3; false at its end
  // or failure (kept in reset). A passed read deadline is this read's
  // error only: the stream stays usable once the deadline moves (a caller
  // cuts a wait short that way).
  // Body bytes land in into first (their count in *got).
  awaitable<Result<bool>> Pull(std::span<uint8_t> into = {}, size_t* got = nullptr) {
    // About what the reader takes, so little waits in pending for a copy
    // of its own; what the stream holds comes without a copy when it fits.
    constexpr size_t kPullMax = 64 * 1024;
    const size_t want = into.empty() ? kPullMax : std::clamp<size_t>(into.size(), 4096, kPullMax);
    auto r = co_await s->ReadInto(scratch, want);
    bool fin = false;
    size_t n = 0;
    if (r.ok())
      n = *r;
    else if (r.error().Is(ErrEof()))
      fin = true;
    else if (r.error().Is(ErrTimeout()))
      co_return r.error();
    else {
      std::lock_guard l(srv->mu);
      if (!reset) reset = r.error();
      co_return false;
    }
    bool ok, sent = false;
    {
      std::lock_guard l(srv->mu);
      direct = into;
      directN = 0;
      ok = srv->readLocked(sid, scratch.data(), n, fin, &sent);
      if (got) *got = directN;
      direct = {};
      directN = 0;
      if (!ok && !reset) reset = srv->err;
      if (fin) bodyEnded = true;
    }
    // The stream's own read sends its window updates; a flush is due only
    // for what nghttp3 answered.
    if (sent || !ok) srv->quic->Flush();
    co_return ok && !fin;
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    for (;;) {
      {
        std::lock_guard l(srv->mu);
        if (pendingOff < pending.size()) {
          size_t n = std::min(b.size(), pending.size() - pendingOff);
          CopyBytes(b.data(), pending.data() + pendingOff, n);
          pendingOff += n;
          if (pendingOff == pending.size()) {
            pending.clear();
            pendingOff = 0;
          }
          co_return n;
        }
        if (reset) co_return reset;
        if (bodyEnded) co_return ErrEof();
      }
      size_t got = 0;
      auto more = co_await Pull(b, &got);
      if (!more.ok()) co_return more.error();
      if (got > 0) co_return got;
      if (!*more) {
        std::lock_guard l(srv->mu);
        if (pendingOff == pending.size()) {
          if (reset) co_return reset;
          bodyEnded = true;
        }
      }
    }
  }

  Error Respond(int status, const H3Headers& headers, bool endStream) override {
    std::string code = std::to_string(status);
    std::vector<nghttp3_nv> nva;
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    };
    add(":status", code);
    for (auto& [n, v] : headers) add(n, v);
    {
      std::lock_guard l(srv->mu);
      if (responded) return Error::New("http3: response already sent");
      if (srv->err) return srv->err;
      static const nghttp3_data_reader reader{H3Server::Impl::ReadBody};
      int rv = nghttp3_conn_submit_response(srv->h3, sid, nva.data(), nva.size(), endStream ? nullptr : &reader);
      if (rv != 0) return errorf("http3: {}", nghttp3_strerror(rv));
      responded = true;
      withBody = !endStream;
      endQueued = endStream;
      srv->flushLocked();
    }
    srv->quic->Flush();
    return {};
  }

  awaitable<Error> Write(std::span<const uint8_t> b) override {
    bool stuck = false;
    {
      std::lock_guard l(srv->mu);
      if (!withBody || endQueued) co_return Error::New("http3: no response body to write");
      if (reset) co_return reset;
      if (srv->err) co_return srv->err;
      if (b.empty()) co_return Error{};
      chunks.emplace_back(b);
      (void)nghttp3_conn_resume_stream(srv->h3, sid);
      srv->flushLocked();
      // nghttp3 wrote all it had (it holds no stream back: flow control is
      // the QUIC stream's), so nothing points into b any more.
      if (!chunks.empty()) {
        if (!srv->err) {
          stuck = true;
          if (!reset) reset = Error::New("http3: the response body was not written out");
          (void)nghttp3_conn_close_stream(srv->h3, sid, NGHTTP3_H3_INTERNAL_ERROR);
        }
        chunks.clear();
        handed = 0;
      }
    }
    if (stuck) {
      s->CancelWrite(NGHTTP3_H3_INTERNAL_ERROR);
      srv->quic->Flush();
    } else {
      srv->flushSoon();
    }
    // Backpressure: waits while the QUIC stream's send buffer is full.
    auto w = co_await s->Write({});
    co_return w.ok() ? Error{} : w.error();
  }

  Error End() override {
    {
      std::lock_guard l(srv->mu);
      if (!withBody || endQueued) return {};
      endQueued = true;
      (void)nghttp3_conn_resume_stream(srv->h3, sid);
      srv->flushLocked();
    }
    srv->quic->Flush();
    return {};
  }

  void Cancel() override {
    bool readDone, writeDone;
    {
      std::lock_guard l(srv->mu);
      if (!reset) reset = ErrClosed();
      // What already ended stays as it is: a response whose end is queued
      // still goes out whole. Nothing more is handed to nghttp3.
      readDone = bodyEnded;
      writeDone = responded && endQueued && handed == chunks.size();
      endQueued = true;
    }
    if (!readDone) s->CancelRead(kH3RequestCancelled);
    if (!writeDone) s->CancelWrite(kH3RequestCancelled);
    srv->quic->Flush();
  }
  Error SetReadDeadline(TimePoint t) override { return s->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return srv->quic->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return srv->quic->RemoteAddr(); }
};

int H3Server::Impl::RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                               void*, void* su) {
  auto* r = static_cast<ServerReq*>(su);
  if (!r || r->headDone) return 0;  // trailers are not kept
  auto n = h3detail::View(name);
  auto v = h3detail::View(value);
  r->headerBytes += n.size() + v.size() + 32;
  if (r->headerBytes > h3detail::kMaxFieldSection) return NGHTTP3_ERR_CALLBACK_FAILURE;
  if (n == ":method")
    r->head.Method = v;
  else if (n == ":scheme")
    r->head.Scheme = v;
  else if (n == ":authority")
    r->head.Authority = v;
  else if (n == ":path")
    r->head.Path = v;
  else if (!n.empty() && n[0] == ':')
    r->badHead = true;
  else
    r->head.Headers.emplace_back(std::string(n), std::string(v));
  return 0;
}
int H3Server::Impl::EndHeaders(nghttp3_conn*, int64_t, int fin, void*, void* su) {
  if (auto* r = static_cast<ServerReq*>(su)) {
    r->headDone = true;
    if (fin) r->bodyEnded = true;
  }
  return 0;
}
int H3Server::Impl::RecvData(nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* su) {
  auto* r = static_cast<ServerReq*>(su);
  if (!r) return 0;
  size_t k = std::min(len, r->direct.size() - r->directN);
  if (k > 0) CopyBytes(r->direct.data() + r->directN, data, k);
  r->directN += k;
  if (k < len) r->pending.insert(r->pending.end(), data + k, data + len);
  return 0;
}
int H3Server::Impl::EndStream(nghttp3_conn*, int64_t, void*, void* su) {
  if (auto* r = static_cast<ServerReq*>(su)) r->bodyEnded = true;
  return 0;
}
int H3Server::Impl::ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void*, void* su) {
  if (auto* r = static_cast<ServerReq*>(su); r && !r->reset)
    r->reset = errorf("stream {} canceled by remote with error code {}", sid, code);
  return 0;
}
int H3Server::Impl::Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* su) {
  auto* r = static_cast<ServerReq*>(su);
  if (!r) return 0;
  r->ackedInFront += size_t(len);
  while (!r->chunks.empty() && r->handed > 0 && r->ackedInFront >= r->chunks.front().size()) {
    r->ackedInFront -= r->chunks.front().size();
    r->chunks.pop_front();
    --r->handed;
  }
  return 0;
}
nghttp3_ssize H3Server::Impl::ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                       void*, void* su) {
  auto* r = static_cast<ServerReq*>(su);
  if (!r) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = 0;
  while (n < veccnt && r->handed < r->chunks.size()) {
    auto& c = r->chunks[r->handed++];
    vec[n++] = {const_cast<uint8_t*>(c.data()), c.size()};
  }
  if (r->handed == r->chunks.size() && r->endQueued) *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (n == 0 && !(*flags & NGHTTP3_DATA_FLAG_EOF)) return NGHTTP3_ERR_WOULDBLOCK;
  return nghttp3_ssize(n);
}

awaitable<void> H3Server::Impl::Serve(std::shared_ptr<Impl> self, StreamPtr s, std::vector<uint8_t> head) {
  auto req = std::make_shared<ServerReq>();
  req->srv = self;
  req->s = s;
  req->sid = s->ID();
  {
    std::lock_guard l(self->mu);
    self->out[req->sid] = s;
    self->reqs[req->sid] = req.get();
    if (!head.empty() && !self->readLocked(req->sid, head.data(), head.size(), false) && !req->reset)
      req->reset = self->err;
  }
  self->quic->Flush();
  for (;;) {
    {
      std::lock_guard l(self->mu);
      if (req->headDone || req->reset) break;
    }
    auto more = co_await req->Pull();
    if (!more.ok() || !*more) break;
  }
  bool serve;
  {
    std::lock_guard l(self->mu);
    serve = req->headDone && !req->reset;
  }
  if (serve) {
    if (req->badHead || req->head.Method.empty())
      (void)req->Respond(400, {}, true);
    else
      co_await self->handler(req);
    bool answered;
    {
      std::lock_guard l(self->mu);
      answered = req->responded;
    }
    if (!answered)
      (void)req->Respond(500, {}, true);
    else
      (void)req->End();
    // What the client still sends is not wanted.
    bool ended;
    {
      std::lock_guard l(self->mu);
      ended = req->bodyEnded;
    }
    if (!ended) s->CancelRead(NGHTTP3_H3_NO_ERROR);
  } else {
    s->CancelRead(NGHTTP3_H3_REQUEST_INCOMPLETE);
    s->CancelWrite(NGHTTP3_H3_REQUEST_INCOMPLETE);
  }
  {
    std::lock_guard l(self->mu);
    self->reqs.erase(req->sid);
    if (!self->err) {
      (void)nghttp3_conn_set_stream_user_data(self->h3, req->sid, nullptr);
      if (!serve) (void)nghttp3_conn_close_stream(self->h3, req->sid, NGHTTP3_H3_REQUEST_INCOMPLETE);
    }
    // The response is in the QUIC stream's own buffer: nghttp3 is done
    // with this stream once its bytes were handed over.
    req->chunks.clear();
    req->handed = 0;
    self->out.erase(req->sid);
  }
  self->quic->Flush();
}

Result<H3ServerPtr> H3Server::New(ConnPtr conn, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->quic = conn;
  impl->handler = std::move(handler);
  nghttp3_callbacks cb{};
  cb.begin_headers = Impl::BeginHeaders;
  cb.recv_header = Impl::RecvHeader;
  cb.end_headers = Impl::EndHeaders;
  cb.recv_data = Impl::RecvData;
  cb.end_stream = Impl::EndStream;
  cb.reset_stream = Impl::ResetStream;
  cb.acked_stream_data = Impl::Acked;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.max_field_section_size = h3detail::kMaxFieldSection;
  settings.qpack_blocked_streams = 0;
  if (int rv = nghttp3_conn_server_new(&impl->h3, &cb, &settings, nghttp3_mem_default(), impl.get()); rv != 0)
    return errorf("http3: {}", nghttp3_strerror(rv));
  nghttp3_conn_set_max_client_streams_bidi(impl->h3, uint64_t(1) << 60);
  auto control = conn->OpenUniStream();
  if (!control.ok()) return control.error();
  auto encoder = conn->OpenUniStream();
  if (!encoder.ok()) return encoder.error();
  auto decoder = conn->OpenUniStream();
  if (!decoder.ok()) return decoder.error();
  {
    std::lock_guard l(impl->mu);
    if (int rv = nghttp3_conn_bind_control_stream(impl->h3, (*control)->ID()); rv != 0)
      return errorf("http3: {}", nghttp3_strerror(rv));
    if (int rv = nghttp3_conn_bind_qpack_streams(impl->h3, (*encoder)->ID(), (*decoder)->ID()); rv != 0)
      return errorf("http3: {}", nghttp3_strerror(rv));
    impl->out[(*control)->ID()] = *control;
    impl->out[(*encoder)->ID()] = *encoder;
    impl->out[(*decoder)->ID()] = *decoder;
    impl->flushLocked();
  }
  conn->Flush();
  return H3ServerPtr(new H3Server(impl));
}

H3Server::~H3Server() = default;

void H3Server::ServeAll() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->quic->OnPeerStream([weak](StreamPtr s) {
    auto self = weak.lock();
    if (!self) return;
    // On the connection's own lane: the handler's writes and the
    // connection's sends meet without a thread change.
    if (s->ID() & 0x2)
      SpawnOn(self->quic->GetExecutor(), Impl::ReadUni(self, std::move(s)), "http3 peer stream");
    else
      SpawnOn(self->quic->GetExecutor(), Impl::Serve(self, std::move(s), {}), "http3 request");
  });
}

void H3Server::ServeStream(StreamPtr s, std::vector<uint8_t> head) {
  SpawnOn(impl_->quic->GetExecutor(), Impl::Serve(impl_, std::move(s), std::move(head)), "http3 request");
}

void H3Server::ServeUniStream(StreamPtr s) {
  SpawnOn(impl_->quic->GetExecutor(), Impl::ReadUni(impl_, std::move(s)), "http3 peer stream");
}

const ConnPtr& H3Server::Quic() const { return impl_->quic; }

}  // namespace krav::transport::quic
