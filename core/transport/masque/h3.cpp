/*
 * Opens a CONNECT-IP tunnel on a QUIC connection with a small HTTP/3 client. H3ClientTransport
 * sends the client's control stream and, in background tasks, reads the peer's until its SETTINGS
 * are known. DialEx waits for those, sends the request and reads frames up to the final response,
 * then passes the stream and its reader to H3IpConn. From there packets travel as datagrams while
 * a task reads the stream to notice its end. ConnectTunnel ties these together and adds the route
 * advertisement, which must go out before the tunnel is returned.
 */
#include "transport/masque/h3.hpp"

#include "common/log/log.hpp"
#include "transport/masque/datagram_conn.hpp"

#include <nghttp3/nghttp3.h>

#include <charconv>

namespace krav::transport::masque {

namespace {

constexpr uint64_t kH3NoErrorCode = 0x100;
constexpr uint64_t kH3RequestCancelledCode = 0x10c;
// How far the frame reader's buffer grows for one read; longer frames are gathered over several.
constexpr size_t kH3ReadChunk = 16 * 1024;
constexpr std::string_view kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

// Owns the encoder's three output buffers, so that the early error returns of EncodeHeadersFrame
// free them as well.
struct QpackBufs {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf p{}, r{}, e{};
  QpackBufs() {
    nghttp3_buf_init(&p);
    nghttp3_buf_init(&r);
    nghttp3_buf_init(&e);
  }
  ~QpackBufs() {
    nghttp3_buf_free(&p, mem);
    nghttp3_buf_free(&r, mem);
    nghttp3_buf_free(&e, mem);
  }
};

// The request stream's packet channel: datagrams both ways, and the
// stream read to its end (the server's capsules are not used); a broken
// stream closes the channel.
class H3IpConn final : public IpConn, public std::enable_shared_from_this<H3IpConn> {
 public:
  // stream_ is declared before dg_, so it is already set when its ID is taken here. The read
  // context hangs off Background, not off the dial context, and so lasts until Close.
  H3IpConn(quic::ConnPtr conn, quic::StreamPtr stream, std::unique_ptr<H3FrameReader> reader)
      : stream_(std::move(stream)), reader_(std::move(reader)), dg_(conn, static_cast<uint64_t>(stream_->ID())) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  // The task from Start holds a shared pointer to this object, so the destructor can't run before
  // that task ends. A caller who wants the tunnel gone has to call Close.
  ~H3IpConn() override { (void)Close(); }

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
  // first.
  void Start() { Spawn(readStream(shared_from_this()), "masque h3 request stream"); }

  // Sends the default routes as a capsule inside a DATA frame on the request stream. It does not
  // flush; ConnectTunnel does that afterwards. A failed send closes the channel.
  Error AdvertiseRoutes() {
    std::vector<uint8_t> frame = DataFrame(DefaultRouteAdvertisement());
    if (Error e = stream_->Send(frame, false)) {
      (void)Close();
      return e;
    }
    return Error{};
  }

  Error Close() override {
    // The exchange lets one caller through, so the read loop, the destructor and the owner can all
    // call Close. The flag is up before the cancel and abort below wake anyone, which is how woken
    // readers know to report ErrClosed.
    if (closed_.exchange(true)) return Error{};
    dg_.Close();
    cancel_(ErrClosed());
    stream_->Abort(ErrClosed());
    (void)stream_->Close();
    return Error{};
  }

  awaitable<Result<std::vector<uint8_t>>> ReadPacket() override {
    if (closed_.load()) co_return ErrClosed();
    auto p = co_await dg_.ReadPacket(ctx_);
    if (!p) {
      // Taken before our own Close raises the flag, to tell a connection that broke (its error is
      // reported) from a channel that was closed already (ErrClosed).
      const bool was = closed_.load();
      (void)Close();
      if (was) co_return ErrClosed();
      co_return p.error();
    }
    co_return p;
  }

  awaitable<Error> ReadPackets(std::vector<std::span<const uint8_t>>& out) override {
    out.clear();
    if (closed_.load()) co_return ErrClosed();
    if (Error e = co_await dg_.ReadPackets(ctx_, out)) {
      const bool was = closed_.load();
      (void)Close();
      if (was) co_return ErrClosed();
      co_return e;
    }
    co_return Error{};
  }

  // Finishes without suspending, since the datagram send is a plain call. A failed send leaves the
  // channel open; the reading side is the one that closes it.
  awaitable<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<const uint8_t> packet) override {
    if (closed_.load()) co_return ErrClosed();
    auto r = dg_.WritePacket(packet);
    if (!r && closed_.load()) co_return ErrClosed();
    co_return r;
  }

  awaitable<Error> WritePackets(std::span<const std::vector<uint8_t>> packets,
                                std::vector<std::vector<uint8_t>>& icmp) override {
    // One failed packet does not stop the batch. If the second of three fails, the third is still
    // sent and the second's error is returned; later errors are dropped.
    Error first;
    for (const auto& p : packets) {
      if (closed_.load()) co_return ErrClosed();
      auto r = dg_.WritePacket(p);
      if (!r) {
        if (closed_.load()) co_return ErrClosed();
        if (!first) first = r.error();
        continue;
      }
      // An empty optional means the packet was sent or dropped; a value is a too-big answer for
      // the caller's own stack.
      if (*r && !(*r)->empty()) icmp.push_back(std::move(**r));
    }
    co_return first;
  }

  bool Closed() const override { return closed_.load(); }
  bool WritesNow() const override { return true; }
  Result<std::optional<std::vector<uint8_t>>> WriteNow(std::span<const uint8_t> packet) override {
    if (closed_.load()) return ErrClosed();
    auto r = dg_.WritePacket(packet);
    if (!r && closed_.load()) return ErrClosed();
    return r;
  }

 private:
  // Frames are read and discarded, and what matters is the end: an error or a finished stream
  // closes the channel, which also wakes a pending ReadPacket. The self pointer keeps the object
  // alive meanwhile.
  static awaitable<void> readStream(std::shared_ptr<H3IpConn> self) {
    for (;;) {
      auto f = co_await self->reader_->Next();
      if (!f) {
        if (!self->closed_.load()) log::Debugln("connect-ip: request stream ended: {}", f.error().Message());
        break;
      }
    }
    (void)self->Close();
  }

  quic::StreamPtr stream_;
  std::unique_ptr<H3FrameReader> reader_;
  DatagramIpConn dg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

// Returns 0 for a missing or malformed status, which DialEx treats as a broken response. The whole
// value must be a number: "200 " stops at the space and gives 0.
int parseStatus(const std::vector<Field>& fields) {
  for (const auto& [k, v] : fields) {
    if (k != ":status") continue;
    int s = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
    return s;
  }
  return 0;
}

// The first entry with this id decides. A missing setting counts as off, and so does a value other
// than 1.
bool settingOn(const std::vector<Setting>& settings, uint64_t id) {
  for (const auto& [k, v] : settings)
    if (k == id) return v == 1;
  return false;
}

}  // namespace

std::string StatusText(int status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  // Codes without an entry above are shown bare: 404 becomes "404 Not Found", 418 just "418".
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

Result<std::vector<uint8_t>> EncodeHeadersFrame(int64_t streamId, const std::vector<Field>& fields) {
  QpackBufs b;
  nghttp3_qpack_encoder* enc = nullptr;
  // A dynamic table of size 0 keeps the field section self-contained: it needs no encoder stream,
  // so b.e is not sent, and a fresh encoder per call loses no state.
  if (nghttp3_qpack_encoder_new(&enc, 0, b.mem) != 0) return errorf("qpack: out of memory");
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    nghttp3_nv nv{};
    // Borrowed, not copied, so fields must stay unchanged until the encode call is over. The cast
    // is there because the struct has non-const pointers.
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(k.data()));
    nv.namelen = k.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
    nv.valuelen = v.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  const int rv = nghttp3_qpack_encoder_encode(enc, &b.p, &b.r, &b.e, streamId, nva.data(), nva.size());
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return errorf("qpack: {}", nghttp3_strerror(rv));
  // The section prefix is known only after the fields are encoded, so it sits in a buffer of its
  // own and is written first. A 2-byte prefix and 60 bytes of fields give a frame length of 62.
  const size_t n = nghttp3_buf_len(&b.p) + nghttp3_buf_len(&b.r);
  std::vector<uint8_t> out;
  AppendVarint(out, kH3FrameHeaders);
  AppendVarint(out, n);
  out.insert(out.end(), b.p.pos, b.p.last);
  out.insert(out.end(), b.r.pos, b.r.last);
  return out;
}

// Decodes a complete header block into name and value pairs, in order and with duplicates kept. An
// error discards the fields decoded before it.
Result<std::vector<Field>> DecodeFieldSection(int64_t streamId, std::span<const uint8_t> payload) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  if (nghttp3_qpack_decoder_new(&dec, 0, 0, mem) != 0) return errorf("qpack: out of memory");
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, streamId, mem) != 0) {
    nghttp3_qpack_decoder_del(dec);
    return errorf("qpack: out of memory");
  }
  std::vector<Field> fields;
  Error err;
  const uint8_t* p = payload.data();
  size_t left = payload.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    uint8_t flags = 0;
    // Each call consumes n bytes and yields at most one field, hence the loop. The final 1 says
    // that no bytes follow this payload.
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = errorf("qpack: {}", nghttp3_strerror(static_cast<int>(n)));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec k = nghttp3_rcbuf_get_buf(nv.name);
      nghttp3_vec v = nghttp3_rcbuf_get_buf(nv.value);
      fields.emplace_back(std::string(reinterpret_cast<const char*>(k.base), k.len),
                          std::string(reinterpret_cast<const char*>(v.base), v.len));
      // The decoder hands over a reference with each emitted name and value; the strings above are
      // copies, so both can be released.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      err = errorf("qpack: header block refers to the dynamic table");
      break;
    }
    // No bytes used and no field emitted means no progress, and without this exit the loop would
    // not end.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      err = errorf("qpack: truncated header block");
      break;
    }
  }
  // Success and decode errors both leave the loop by break to reach this one cleanup.
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(dec);
  if (err) return err;
  return fields;
}

std::vector<uint8_t> DataFrame(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(1 + VarintLen(payload.size()) + payload.size());
  AppendVarint(out, kH3FrameData);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Appends one read behind the unparsed bytes. Erasing the consumed part moves the data, so views
// into buf_ must not outlive a call.
awaitable<Error> H3FrameReader::fill() {
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const size_t have = buf_.size();
  buf_.resize(have + kH3ReadChunk);
  auto n = co_await s_->Read(std::span(buf_).subspan(have));
  if (!n || *n == 0) {
    // The buffer's size is its count of valid bytes, so the room added for the read has to go
    // again. With 10 bytes left over, it grows to 16394 and returns to 10 on failure, or shrinks
    // to 110 after a read of 100.
    buf_.resize(have);
    if (n) co_return ErrEof();
    // A stream that ended inside a frame is cut short.
    if (n.error().Is(ErrEof()) && have > 0) co_return errorf("connect-ip: stream ended inside an HTTP/3 frame");
    co_return n.error();
  }
  buf_.resize(have + *n);
  co_return Error{};
}

// Parses before it reads, because one read may have brought several frames. The payload is
// returned as a copy and stays valid after the next fill.
awaitable<Result<std::pair<uint64_t, std::vector<uint8_t>>>> H3FrameReader::Next() {
  for (;;) {
    WireFrame f;
    auto used = ReadH3Frame(std::span(buf_).subspan(start_), f);
    if (!used) co_return used.error();
    if (*used > 0) {
      std::pair<uint64_t, std::vector<uint8_t>> out{f.type, std::vector<uint8_t>(f.value.begin(), f.value.end())};
      start_ += *used;
      co_return out;
    }
    if (Error e = co_await fill()) co_return e;
  }
}

// Used for the type at the start of a unidirectional stream. Bytes behind it stay in buf_, so the
// frames that follow must be read with the same reader.
awaitable<Result<uint64_t>> H3FrameReader::Varint() {
  for (;;) {
    uint64_t v = 0;
    if (size_t n = ReadVarint(std::span(buf_).subspan(start_), v); n > 0) {
      start_ += n;
      co_return v;
    }
    if (Error e = co_await fill()) co_return e;
  }
}

// Two contexts serve as signals: life_ ends the accept loop, and settledCtx_ ends once the outcome
// of the peer's SETTINGS is known, good or bad.
H3ClientTransport::H3ClientTransport(quic::ConnPtr conn) : conn_(std::move(conn)) {
  std::tie(life_, end_) = Context::WithCancel(Context::Background());
  std::tie(settledCtx_, settle_) = Context::WithCancel(Context::Background());
}

H3ClientTransport::~H3ClientTransport() {
  // Wakes the accept loop, which holds just a weak pointer and leaves when it can't lock it.
  end_(ErrClosed());
  settle_(Error());
}

Result<std::shared_ptr<H3ClientTransport>> H3ClientTransport::Bind(quic::ConnPtr conn) {
  std::shared_ptr<H3ClientTransport> t(new H3ClientTransport(std::move(conn)));
  auto control = t->conn_->OpenUniStream();
  if (!control) return wrapf(control.error(), "http3: failed to open control stream: {}", control.error());
  // Kept for the transport's lifetime, because HTTP/3 treats a closed control stream as a
  // connection error.
  t->control_ = *control;
  if (Error e = t->control_->Send(ClientControlStreamPrefix(), false)) return e;
  t->conn_->Flush();
  Spawn(acceptUni(t), "masque h3 peer streams");
  return t;
}

void H3ClientTransport::settled(Result<std::vector<Setting>> r) {
  {
    std::lock_guard l(mu_);
    // The first outcome stands; a connection error that comes after valid settings does not
    // replace them.
    if (settings_) return;
    settings_ = std::move(r);
  }
  // Signalled after the result is stored, so a woken waiter finds it, and outside the lock,
  // because Settings takes mu_ itself.
  settle_(Error());
}

awaitable<void> H3ClientTransport::acceptUni(std::shared_ptr<H3ClientTransport> self) {
  std::weak_ptr<H3ClientTransport> weak = self;
  ContextPtr life = self->life_;
  quic::ConnPtr conn = self->conn_;
  // Dropped so that the wait below does not keep the transport alive. The loop locks the weak
  // pointer again for each stream, and the destructor ends the wait through life.
  self.reset();
  for (;;) {
    auto s = co_await conn->AcceptUniStream(life);
    auto t = weak.lock();
    if (!t) co_return;
    if (!s) {
      // The connection's own error comes first, since it tells why the peer closed. It travels
      // through Settings and DialEx to ConnectTunnel, which searches the text for a TLS denial.
      Error e = conn->Err() ? conn->Err() : s.error();
      t->settled(e);
      co_return;
    }
    Spawn(readUni(t, *s), "masque h3 peer stream");
  }
}

awaitable<void> H3ClientTransport::readUni(std::shared_ptr<H3ClientTransport> self, quic::StreamPtr s) {
  std::weak_ptr<H3ClientTransport> weak = self;
  self.reset();
  H3FrameReader r(s);
  auto type = co_await r.Varint();
  // A stream that ends before its type is complete is ignored and settles nothing.
  if (!type) co_return;
  if (*type != kH3StreamControl) {
    // QPACK streams (nothing to read with the dynamic table off) and
    // reserved ones: drained.
    std::vector<uint8_t> sink(4096);
    while ((co_await s->Read(sink)).ok()) {
    }
    co_return;
  }
  auto first = co_await r.Next();
  // Held for this block alone, so that the long drain afterwards does not keep the transport
  // alive.
  if (auto t = weak.lock()) {
    if (!first) {
      t->settled(wrapf(first.error(), "http3: control stream: {}", first.error()));
    } else if (first->first != kH3FrameSettings) {
      // Recorded before the connection is closed, so that waiters get this reason and not the
      // accept loop's report of the close.
      t->settled(errorf("http3: control stream did not begin with SETTINGS"));
      (void)t->conn_->CloseWithError(0x10a, "missing settings");  // H3_MISSING_SETTINGS
    } else {
      t->settled(ReadSettings(first->second));
    }
  }
  // The rest (GOAWAY and such) is read and let go.
  while ((co_await r.Next()).ok()) {
  }
}

// Waits for the peer's SETTINGS or the end of ctx, whichever comes first, on a child context that
// either one can cancel. The stored result may itself be an error, from a bad control stream or a
// lost connection.
awaitable<Result<std::vector<Setting>>> H3ClientTransport::Settings(ContextPtr ctx) {
  auto [w, cancel] = Context::WithCancel(ctx);
  auto id = settledCtx_->OnDone([c = cancel] { c(Error()); });
  (void)co_await WaitDone(w);
  settledCtx_->RemoveCallback(id);
  cancel(Error());
  {
    std::lock_guard l(mu_);
    // Looked at before ctx, so settings that arrived just as the context ended are still used.
    if (settings_) co_return *settings_;
  }
  if (ctx->Done()) co_return ctx->Err();
  co_return errorf("http3: settings not received");
}

void H3ClientTransport::Close() {
  end_(ErrClosed());
  (void)conn_->CloseWithError(kH3NoErrorCode, "");
}

// Sends the request and reads up to the final answer. ctx bounds the waits here and not the
// returned channel. After an error the request stream is closed, while the transport is left to
// the caller.
awaitable<Result<H3Dialed>> DialEx(ContextPtr ctx, std::shared_ptr<H3ClientTransport> transport,
                                   std::string uriTemplate, std::string protocol, std::vector<Field> headers,
                                   bool skipExtendedConnectCheck) {
  auto u = ParseTunnelURI(uriTemplate);
  if (!u) co_return u.error();
  auto settings = co_await transport->Settings(ctx);
  if (!settings) co_return settings.error();
  // The flag skips this check alone; datagram support is required in either case, since the
  // packets depend on it.
  if (!skipExtendedConnectCheck && !settingOn(*settings, kSettingExtendedConnect))
    co_return errorf("connect-ip: server didn't enable Extended CONNECT");
  if (!settingOn(*settings, kSettingH3Datagram)) co_return errorf("connect-ip: server didn't enable datagrams");
  std::vector<Field> fields = H3RequestFields(*u);
  for (auto& f : fields)
    if (f.first == ":protocol") f.second = protocol;
  for (auto& [k, v] : headers) {
    std::string name = k;
    // HTTP/3 does not allow uppercase letters in field names.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty user-agent means none at all.
    if (name == "user-agent" && v.empty()) continue;
    fields.emplace_back(std::move(name), v);
  }
  const quic::ConnPtr& conn = transport->Quic();
  auto s = co_await conn->OpenStream(ctx);
  if (!s) co_return wrapf(s.error(), "connect-ip: failed to open request stream: {}", s.error());
  quic::StreamPtr stream = *s;
  auto head = EncodeHeadersFrame(stream->ID(), fields);
  if (!head) {
    (void)stream->Close();
    co_return wrapf(head.error(), "connect-ip: failed to send request: {}", head.error());
  }
  if (Error e = stream->Send(*head, false)) {
    (void)stream->Close();
    co_return wrapf(e, "connect-ip: failed to send request: {}", e);
  }
  conn->Flush();
  // The dial context bounds the wait for the answer only.
  ContextPtr dialCtx = ctx;
  // Aborting the stream makes the pending read below fail, which is how the context reaches it.
  auto abortId = dialCtx->OnDone([stream, dialCtx] { stream->Abort(dialCtx->Err()); });
  auto reader = std::make_unique<H3FrameReader>(stream);
  Result<std::vector<Field>> response = errorf("connect-ip: no response");
  int status = 0;
  for (;;) {
    auto f = co_await reader->Next();
    if (!f) {
      response = f.error();
      break;
    }
    if (f->first != kH3FrameHeaders) continue;  // unknown frames before the head are skipped
    response = DecodeFieldSection(stream->ID(), f->second);
    if (!response) break;
    status = parseStatus(*response);
    if (status == 0) {
      response = errorf("http3: response without a valid :status");
      break;
    }
    // A status below 200 is an interim answer, so reading goes on: 103 followed by 200 ends with
    // 200.
    if (status >= 200) break;
  }
  // From here the end of the dial context must no longer touch the stream, as the tunnel goes on
  // using it.
  dialCtx->RemoveCallback(abortId);
  if (!response) {
    stream->CancelRead(kH3RequestCancelledCode);
    (void)stream->Close();
    co_return wrapf(response.error(), "connect-ip: failed to read response: {}", response.error());
  }
  H3Dialed out;
  out.Status = status;
  out.ResponseFields = std::move(*response);
  if (status < 200 || status > 299) {
    (void)stream->Close();
    (void)transport;
    co_return errorf("connect-ip: server responded with {}", status);
  }
  // The reader moves along with the stream, because its buffer may already hold bytes that came
  // after the response.
  auto ip = std::make_shared<H3IpConn>(conn, stream, std::move(reader));
  ip->Start();
  out.Conn = ip;
  co_return out;
}

awaitable<Result<Tunnel>> ConnectTunnel(ContextPtr ctx, quic::ConnPtr conn, std::string uriTemplate) {
  auto transport = H3ClientTransport::Bind(conn);
  if (!transport) co_return errorf("failed to dial connect-ip: {}", transport.error().Message());
  std::shared_ptr<H3ClientTransport> t = *transport;
  // The empty value makes DialEx leave the field out of the request.
  std::vector<Field> headers = {{"User-Agent", ""}};
  // The last argument lets the dial go on even if the server does not announce Extended CONNECT.
  auto dialed = co_await DialEx(ctx, t, std::move(uriTemplate), "cf-connect-ip", std::move(headers), true);
  if (!dialed) {
    t->Close();
    const std::string text = dialed.error().Message();
    if (text == "CRYPTO_ERROR 0x131 (remote): tls: access denied" || text.find("tls: access denied") != text.npos)
      co_return Error::New(std::string(kLoginFailed));
    co_return errorf("failed to dial connect-ip: {}", text);
  }
  // The cast holds because DialEx puts nothing but an H3IpConn into Conn.
  auto* ip = static_cast<H3IpConn*>(dialed->Conn.get());
  if (Error e = ip->AdvertiseRoutes()) {
    (void)dialed->Conn->Close();
    t->Close();
    co_return e;
  }
  conn->Flush();
  // DialEx accepts any 2xx status, but a tunnel needs exactly 200.
  if (dialed->Status != 200) {
    (void)dialed->Conn->Close();
    t->Close();
    co_return errorf("failed to dial connect-ip: {}", StatusText(dialed->Status));
  }
  Tunnel out;
  out.Conn = dialed->Conn;
  // The capture keeps the transport, and with it the control stream, alive for as long as the
  // tunnel holds its Closer.
  out.Closer = [t] { t->Close(); };
  co_return out;
}

}  // namespace krav::transport::masque
