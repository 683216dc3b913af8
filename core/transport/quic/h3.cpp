#include "transport/quic/h3.hpp"
#include "transport/quic/copy_bytes.hpp"
#include "transport/quic/h3_fields.hpp"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace krav::transport::quic {

struct H3Conn::Impl : std::enable_shared_from_this<H3Conn::Impl> {
  // One request's response as the callbacks fill it in.
  struct Req {
    size_t maxBody = 0;
    size_t headerBytes = 0;
    H3Response response;
    bool headDone = false, ended = false, tooLong = false;
    Error reset;
    // A streaming request (Open): the response body goes to the reader's
    // buffer while one is given, the rest waits in `pending`; the request
    // body's chunks (views of the writer's bytes, which live only inside
    // Write: its flush copies them all into the QUIC stream) wait for
    // nghttp3 from `handed` on and are dropped as it acknowledges them.
    bool streaming = false;
    std::span<uint8_t> direct;
    size_t directN = 0;
    std::vector<uint8_t> pending;
    size_t pendingOff = 0;
    std::deque<std::span<const uint8_t>> chunks;
    size_t handed = 0, ackedInFront = 0;
    bool endQueued = false;
  };

  ConnPtr quic;
  mutable std::mutex mu;  // guards everything below and every nghttp3 call
  nghttp3_conn* h3 = nullptr;
  std::map<int64_t, StreamPtr> out;  // the streams nghttp3 writes on
  Error err;
  bool goaway = false;

  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
  }

  static Impl* Of(void* user) { return static_cast<Impl*>(user); }

  // The HTTP/3 layer failed: the connection ends with its code.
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
      if (total > 0) (void)nghttp3_conn_add_ack_offset(h3, sid, total);
    }
    return sent;
  }

  // Feeds what arrived on a stream to nghttp3; false when the connection
  // failed over it.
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

  // A stream of the server's own (control, QPACK): read while it lasts.
  static awaitable<void> ReadPeer(std::shared_ptr<Impl> self, StreamPtr s) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto r = co_await s->Read(buf);
      bool more = true;
      {
        std::lock_guard l(self->mu);
        if (r.ok())
          more = self->readLocked(s->ID(), buf.data(), *r, false);
        else if (r.error().Is(ErrEof()))
          more = self->readLocked(s->ID(), nullptr, 0, true) && false;
        else
          more = false;
      }
      self->quic->Flush();
      if (!more) co_return;
    }
  }

  // ---- nghttp3 callbacks ----
  static int RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                        void* su) {
    auto* r = static_cast<Req*>(su);
    if (!r) return 0;
    auto n = h3detail::View(name);
    auto v = h3detail::View(value);
    r->headerBytes += n.size() + v.size() + 32;
    if (r->headerBytes > h3detail::kMaxFieldSection) return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (n == ":status")
      r->response.Status = std::atoi(std::string(v).c_str());
    else
      r->response.Headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }
  static int EndHeaders(nghttp3_conn*, int64_t, int, void*, void* su) {
    auto* r = static_cast<Req*>(su);
    if (!r) return 0;
    if (r->response.Status / 100 == 1) {
      // An interim answer; the final head follows.
      r->response = {};
      return 0;
    }
    r->headDone = true;
    return 0;
  }
  static int RecvData(nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* su) {
    auto* r = static_cast<Req*>(su);
    if (r && r->streaming) {
      size_t k = std::min(len, r->direct.size() - r->directN);
      if (k > 0) CopyBytes(r->direct.data() + r->directN, data, k);
      r->directN += k;
      if (k < len) r->pending.insert(r->pending.end(), data + k, data + len);
      return 0;
    }
    if (!r || r->tooLong) return 0;
    if (r->response.Body.size() + len > r->maxBody) {
      r->tooLong = true;
      return 0;
    }
    r->response.Body.insert(r->response.Body.end(), data, data + len);
    return 0;
  }
  static int EndStream(nghttp3_conn*, int64_t, void*, void* su) {
    if (auto* r = static_cast<Req*>(su)) r->ended = true;
    return 0;
  }
  static int ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void*, void* su) {
    if (auto* r = static_cast<Req*>(su); r && !r->reset)
      r->reset = errorf("stream {} canceled by remote with error code {}", sid, code);
    return 0;
  }
  static int Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* su) {
    auto* r = static_cast<Req*>(su);
    if (!r) return 0;
    r->ackedInFront += size_t(len);
    while (!r->chunks.empty() && r->handed > 0 && r->ackedInFront >= r->chunks.front().size()) {
      r->ackedInFront -= r->chunks.front().size();
      r->chunks.pop_front();
      --r->handed;
    }
    return 0;
  }
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* su) {
    auto* r = static_cast<Req*>(su);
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
  static int Shutdown(nghttp3_conn*, int64_t, void* user) {
    Of(user)->goaway = true;
    return 0;
  }
};

Result<H3ConnPtr> H3Conn::Client(ConnPtr conn) {
  auto impl = std::make_shared<Impl>();
  impl->quic = conn;
  nghttp3_callbacks cb{};
  cb.recv_header = Impl::RecvHeader;
  cb.end_headers = Impl::EndHeaders;
  cb.recv_data = Impl::RecvData;
  cb.end_stream = Impl::EndStream;
  cb.reset_stream = Impl::ResetStream;
  cb.acked_stream_data = Impl::Acked;
  cb.shutdown = Impl::Shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.max_field_section_size = h3detail::kMaxFieldSection;
  settings.qpack_blocked_streams = 0;
  if (int rv = nghttp3_conn_client_new(&impl->h3, &cb, &settings, nghttp3_mem_default(), impl.get()); rv != 0)
    return errorf("http3: {}", nghttp3_strerror(rv));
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
  std::weak_ptr<Impl> weak = impl;
  conn->OnPeerStream([weak](StreamPtr s) {
    if (auto self = weak.lock()) SpawnOn(self->quic->GetExecutor(), Impl::ReadPeer(self, std::move(s)), "http3 peer stream");
  });
  conn->Flush();
  return H3ConnPtr(new H3Conn(impl));
}

H3Conn::~H3Conn() { (void)Close(); }

bool H3Conn::Usable() const {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->err || impl_->goaway) return false;
  }
  return !impl_->quic->Err();
}

Error H3Conn::Close() { return impl_->quic->CloseWithError(kH3NoError, ""); }

const ConnPtr& H3Conn::Quic() const { return impl_->quic; }

awaitable<H3Conn::Outcome> H3Conn::Request(ContextPtr ctx, const H3Headers& headers, size_t maxBody) {
  Outcome out;
  auto self = impl_;
  {
    std::lock_guard l(self->mu);
    if (self->err) {
      out.requestErr = self->err;
      co_return out;
    }
  }
  if (Error e = self->quic->Err()) {
    out.requestErr = e;
    co_return out;
  }
  auto opened = co_await self->quic->OpenStream(ctx);
  if (!opened.ok()) {
    out.requestErr = opened.error();
    co_return out;
  }
  StreamPtr s = *opened;
  const int64_t sid = s->ID();
  Impl::Req req;
  req.maxBody = maxBody;
  {
    std::vector<nghttp3_nv> nva;
    for (auto& [n, v] : headers)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    std::lock_guard l(self->mu);
    int rv = nghttp3_conn_submit_request(self->h3, sid, nva.data(), nva.size(), nullptr, &req);
    if (rv != 0) {
      out.requestErr = errorf("http3: {}", nghttp3_strerror(rv));
      co_return out;
    }
    self->out[sid] = s;
    self->flushLocked();
  }
  self->quic->Flush();
  auto cb = ctx->OnDone([s, ctx] { s->Abort(ctx->Err()); });

  Error failed;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    bool fin = false;
    size_t n = 0;
    if (r.ok()) {
      n = *r;
    } else if (r.error().Is(ErrEof())) {
      fin = true;
    } else {
      failed = ctx->Done() ? ctx->Err() : r.error();
      break;
    }
    bool stop;
    {
      // The callbacks fill req in under the lock.
      std::lock_guard l(self->mu);
      bool ok = self->readLocked(sid, buf.data(), n, fin);
      if (!ok) failed = self->err;
      stop = !ok || req.ended || req.tooLong || req.reset || fin;
    }
    self->quic->Flush();
    if (stop) break;
  }
  ctx->RemoveCallback(cb);
  {
    std::lock_guard l(self->mu);
    (void)nghttp3_conn_close_stream(self->h3, sid, NGHTTP3_H3_NO_ERROR);
    self->out.erase(sid);
    if (!failed && req.reset) failed = req.reset;
  }
  (void)s->Close();
  self->quic->Flush();

  if (!failed && !req.tooLong && !req.ended) failed = Error::New("http3: the stream ended before the response did");
  if (failed) {
    (req.headDone ? out.readErr : out.requestErr) = failed;
    co_return out;
  }
  if (!req.headDone) {
    out.requestErr = Error::New("http3: the stream ended before a response head");
    co_return out;
  }
  out.response = std::move(req.response);
  if (req.tooLong) out.readErr = errorf("response body longer than {} bytes", maxBody);
  co_return out;
}

}  // namespace krav::transport::quic

namespace krav::transport::quic {

namespace {

// A streaming request: its reads feed nghttp3 from the QUIC stream, its
// writes queue chunks for nghttp3's data reader.
class h3ClientStreamReq final : public H3ClientRequest {
 public:
  h3ClientStreamReq(std::shared_ptr<H3Conn::Impl> conn, StreamPtr s) : conn_(std::move(conn)), s_(std::move(s)) {
    sid_ = s_->ID();
    req_.streaming = true;
  }
  ~h3ClientStreamReq() override { Close(); }

  H3Conn::Impl::Req& state() { return req_; }

  awaitable<Result<H3Response>> Response() override {
    auto g = co_await readMu_.Lock();
    for (;;) {
      {
        std::lock_guard l(conn_->mu);
        if (req_.headDone) {
          H3Response r;
          r.Status = req_.response.Status;
          r.Headers = req_.response.Headers;
          co_return r;
        }
        if (Error e = failedLocked()) co_return e;
        if (req_.ended) co_return Error::New("http3: the stream ended before a response head");
      }
      if (Error e = co_await pull({})) co_return e;
    }
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    auto g = co_await readMu_.Lock();
    for (;;) {
      {
        std::lock_guard l(conn_->mu);
        if (req_.pendingOff < req_.pending.size()) {
          size_t n = std::min(b.size(), req_.pending.size() - req_.pendingOff);
          CopyBytes(b.data(), req_.pending.data() + req_.pendingOff, n);
          req_.pendingOff += n;
          if (req_.pendingOff == req_.pending.size()) {
            req_.pending.clear();
            req_.pendingOff = 0;
          }
          co_return n;
        }
        if (Error e = failedLocked()) co_return e;
        if (req_.ended) co_return ErrEof();
      }
      // Body bytes go straight into b once the head is in.
      size_t got = 0;
      if (Error e = co_await pull(b, &got)) co_return e;
      if (got > 0) co_return got;
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bool stuck = false;
    {
      std::lock_guard l(conn_->mu);
      if (req_.endQueued || closed_) co_return Error::New("http3: write after the request body ended");
      if (Error e = failedLocked()) co_return e;
      if (!b.empty()) {
        req_.chunks.emplace_back(b);
        (void)nghttp3_conn_resume_stream(conn_->h3, sid_);
        conn_->flushLocked();
        // nghttp3 wrote all it had (it holds no stream back: flow control
        // is the QUIC stream's), so nothing points into b any more.
        if (!req_.chunks.empty()) {
          if (!conn_->err) {
            stuck = true;
            if (!req_.reset) req_.reset = Error::New("http3: the request body was not written out");
            (void)nghttp3_conn_close_stream(conn_->h3, sid_, NGHTTP3_H3_INTERNAL_ERROR);
          }
          req_.chunks.clear();
          req_.handed = 0;
        }
      }
    }
    if (stuck) s_->CancelWrite(NGHTTP3_H3_INTERNAL_ERROR);
    conn_->quic->Flush();
    // Waits while the QUIC stream's send buffer is full.
    auto w = co_await s_->Write({});
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  Error CloseWrite() override {
    {
      std::lock_guard l(conn_->mu);
      if (req_.endQueued || closed_) return Error();
      if (conn_->err) return conn_->err;
      req_.endQueued = true;
      (void)nghttp3_conn_resume_stream(conn_->h3, sid_);
      conn_->flushLocked();
    }
    conn_->quic->Flush();
    return Error();
  }

  void Close() override {
    bool readDone, writeDone;
    {
      std::lock_guard l(conn_->mu);
      if (closed_) return;
      closed_ = true;
      // What already ended stays as it is: a body whose end is queued
      // still goes out whole.
      readDone = req_.ended || req_.reset;
      writeDone = req_.endQueued && req_.handed == req_.chunks.size();
      if (!conn_->err) {
        (void)nghttp3_conn_set_stream_user_data(conn_->h3, sid_, nullptr);
        (void)nghttp3_conn_close_stream(conn_->h3, sid_, NGHTTP3_H3_NO_ERROR);
      }
      conn_->out.erase(sid_);
      req_.chunks.clear();
      req_.handed = 0;
    }
    if (!readDone) s_->CancelRead(kH3RequestCancelled);
    if (!writeDone) s_->CancelWrite(kH3RequestCancelled);
    (void)s_->Close();
    conn_->quic->Flush();
  }

  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return conn_->quic->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return conn_->quic->RemoteAddr(); }

 private:
  Error failedLocked() const {
    if (closed_) return ErrClosed();
    if (req_.reset) return req_.reset;
    if (conn_->err) return conn_->err;
    return Error();
  }

  // One read of the QUIC stream fed to nghttp3; body bytes land in into
  // first (their count in *got), the rest in pending.
  awaitable<Error> pull(std::span<uint8_t> into, size_t* got = nullptr) {
    // About what the reader takes, so little waits in pending for a copy
    // of its own; what the stream holds comes without a copy when it fits.
    const size_t want = into.empty() ? kPullMax : std::clamp<size_t>(into.size(), 4096, kPullMax);
    auto r = co_await s_->ReadInto(scratch_, want);
    bool fin = false;
    size_t n = 0;
    if (r.ok())
      n = *r;
    else if (r.error().Is(ErrEof()))
      fin = true;
    else
      co_return r.error();
    Error failed;
    bool sent = false;
    {
      std::lock_guard l(conn_->mu);
      if (closed_) co_return ErrClosed();
      req_.direct = into;
      req_.directN = 0;
      if (!conn_->readLocked(sid_, scratch_.data(), n, fin, &sent)) failed = conn_->err;
      if (got) *got = req_.directN;
      req_.direct = {};
      req_.directN = 0;
      if (fin && !req_.ended && !failed && !req_.reset)
        failed = Error::New(req_.headDone ? "http3: the stream ended before the response did"
                                          : "http3: the stream ended before a response head");
    }
    // The stream's own read sends its window updates; a flush is due only
    // for what nghttp3 answered.
    if (sent || failed) conn_->quic->Flush();
    co_return failed;
  }

  std::shared_ptr<H3Conn::Impl> conn_;
  StreamPtr s_;
  int64_t sid_ = 0;
  H3Conn::Impl::Req req_;
  bool closed_ = false;
  AsyncMutex readMu_;
  // The QUIC stream wakes its reader with up to 256 KiB waiting.
  static constexpr size_t kPullMax = 256 * 1024;
  std::vector<uint8_t> scratch_;  // one read of the QUIC stream
};

}  // namespace

awaitable<Result<H3ClientRequestPtr>> H3Conn::Open(ContextPtr ctx, const H3Headers& headers) {
  auto self = impl_;
  {
    std::lock_guard l(self->mu);
    if (self->err) co_return self->err;
  }
  if (Error e = self->quic->Err()) co_return e;
  auto opened = co_await self->quic->OpenStream(ctx);
  if (!opened.ok()) co_return opened.error();
  auto req = std::make_shared<h3ClientStreamReq>(self, *opened);
  const int64_t sid = (*opened)->ID();
  {
    std::vector<nghttp3_nv> nva;
    for (auto& [n, v] : headers)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    static const nghttp3_data_reader reader{Impl::ReadBody};
    std::lock_guard l(self->mu);
    if (self->err) co_return self->err;
    int rv = nghttp3_conn_submit_request(self->h3, sid, nva.data(), nva.size(), &reader, &req->state());
    if (rv != 0) co_return errorf("http3: {}", nghttp3_strerror(rv));
    self->out[sid] = *opened;
    self->flushLocked();
  }
  self->quic->Flush();
  co_return H3ClientRequestPtr(req);
}

}  // namespace krav::transport::quic
