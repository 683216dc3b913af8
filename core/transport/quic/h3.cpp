#include "transport/quic/h3.hpp"
#include "transport/quic/h3_fields.hpp"

#include <nghttp3/nghttp3.h>

#include <cstdlib>
#include <cstring>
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

  // Hands what nghttp3 has for its streams to the QUIC streams; the data
  // is copied there, so it counts as acknowledged at once.
  void flushLocked() {
    std::vector<uint8_t> bytes;
    for (int guard = 0; guard < 4096; ++guard) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (n < 0) {
        failLocked(int(n));
        return;
      }
      if (sid < 0) return;
      bytes.clear();
      for (nghttp3_ssize i = 0; i < n; ++i) bytes.insert(bytes.end(), vec[i].base, vec[i].base + vec[i].len);
      if (auto it = out.find(sid); it != out.end()) (void)it->second->Send(bytes, fin != 0);
      if (int rv = nghttp3_conn_add_write_offset(h3, sid, bytes.size()); rv != 0) {
        failLocked(rv);
        return;
      }
      if (!bytes.empty()) (void)nghttp3_conn_add_ack_offset(h3, sid, bytes.size());
    }
  }

  // Feeds what arrived on a stream to nghttp3; false when the connection
  // failed over it.
  bool readLocked(int64_t sid, const uint8_t* data, size_t len, bool fin) {
    if (err) return false;
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3, sid, data, len, fin ? 1 : 0);
    if (rv < 0) {
      failLocked(int(rv));
      return false;
    }
    flushLocked();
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
    if (auto self = weak.lock()) Spawn(Impl::ReadPeer(self, std::move(s)), "http3 peer stream");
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
