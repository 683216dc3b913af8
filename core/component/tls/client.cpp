/*
 * Runs TLS over any stream connection, with OpenSSL working on two memory buffers instead of a
 * socket. fill moves the peer's bytes from the raw stream into one buffer, and flush sends what
 * the library left in the other. Client and Server configure a context and hand the finished Impl
 * to a TLSConn; the first Handshake, Read, Write or Receive then runs the handshake, whose outcome
 * is kept for later calls. On the client, the library's certificate check is replaced by
 * VerifyServerCertificates. A layer that takes over the stream collects the leftovers with
 * TakePlaintext and TakeRawInput.
 */
#include "component/tls/client.hpp"

#include "common/netip.hpp"
#include "common/once/async_once.hpp"
#include "component/tls/openssl_util.hpp"
#include "component/tls/server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

namespace krav::component::tls {

// The library's callbacks get this object's address, so it lives behind a unique_ptr: moving the
// pointer into TLSConn leaves the address unchanged.
struct TLSConn::Impl {
  StreamConnPtr raw;
  ConfigPtr config;
  // One reference is held here whether the context was made for this connection or is shared, and
  // the destructor gives it back.
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl: bytes from the peer
  BIO* wbio = nullptr;  // owned by ssl: bytes for the peer
  once::AsyncOnce handshakeOnce;
  // The failure a callback reported during the handshake.
  Error callbackErr;
  AsyncMutex writeMu;
  // One reader and one writer may run at once on different threads (an
  // HTTP/2 session reads in one task and flushes in another); the library
  // object is not safe for that, so every call into it holds this lock,
  // never across a suspension.
  std::mutex sslMu;
  // Raw reads are larger than a record: a peer that sends small records
  // (a record per write of a few KiB) costs one read for several.
  std::vector<uint8_t> in = std::vector<uint8_t>(32 * 1024);
  // The flush's, used under writeMu: room for a relay buffer's records,
  // larger flushes go out in pieces of it.
  static constexpr size_t kFlushChunk = 34 * 1024;
  std::vector<uint8_t> out;
  bool server = false;
  // A shared server context the callbacks of ctx point into.
  std::shared_ptr<const void> keep;
  // A read stops after one record's plaintext (a layer takes the stream
  // below over at a record boundary).
  bool recordAtATime = false;
  // Met by a read that had already given bytes: the next read reports it.
  Error readErr;
  // Stays set for good, while readErr is handed out once and cleared.
  bool readEnded = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Sends what the library queued for the peer, in order.
  awaitable<Status> flush() {
    // Held from taking the bytes out of wbio until they are written. Two flushes running between
    // each other could put records on the wire out of order, and the peer would fail to decrypt
    // them.
    auto guard = co_await writeMu.Lock();
    for (;;) {
      size_t got = 0;
      {
        std::lock_guard l(sslMu);
        size_t pending = BIO_ctrl_pending(wbio);
        if (pending == 0) break;
        // With 80 KiB pending the loop sends 34, 34 and 12 KiB. sslMu is released before each
        // write, so a reader can use the library meanwhile.
        const size_t take = std::min(pending, kFlushChunk);
        if (out.size() < take) out.resize(take);
        int n = BIO_read(wbio, out.data(), static_cast<int>(take));
        if (n <= 0) break;
        got = static_cast<size_t>(n);
      }
      auto w = co_await raw->Write(std::span<const uint8_t>(out.data(), got));
      if (!w) co_return w.error();
    }
    co_return Status{};
  }

  // One read from the peer into the library.
  awaitable<Status> fill() {
    // The lock is taken after the raw read, since that read may suspend for a long time and a
    // writer needs the library in between.
    auto r = co_await raw->Read(in);
    std::lock_guard l(sslMu);
    if (!r) {
      if (r.error().Is(ErrEof()) && BIO_ctrl_pending(rbio) > 0) co_return Error::New("unexpected EOF");
      co_return r.error();
    }
    BIO_write(rbio, in.data(), static_cast<int>(*r));
    co_return Status{};
  }

  // What one pass over the records already received gave.
  struct Opened {
    size_t got = 0;
    bool ended = false;   // the peer's close_notify
    bool toSend = false;  // the library queued bytes for the peer
    Error failed;
  };

  // Opens the records already received whole, up to b's size (one record
  // when recordAtATime): one write downstream for several small records.
  Opened open(std::span<uint8_t> b) {
    Opened o;
    std::lock_guard l(sslMu);
    while (o.got < b.size()) {
      // The error queue belongs to the thread and SSL_get_error looks at it, so an entry left by
      // another connection could turn a plain WANT_READ into a failure. The clear, the call and
      // the query stay together under the lock, without a suspension.
      ERR_clear_error();
      int n = SSL_read(ssl, b.data() + o.got, static_cast<int>(std::min<size_t>(b.size() - o.got, INT_MAX)));
      if (n > 0) {
        o.got += static_cast<size_t>(n);
        // SSL_read gives data from one record at a time, so stopping after one call stops within
        // that record.
        if (recordAtATime) break;
        continue;
      }
      int e = SSL_get_error(ssl, n);
      o.ended = e == SSL_ERROR_ZERO_RETURN;
      // WANT_READ means that the received records are used up, which is how a pass normally ends
      // and not a failure.
      if (!o.ended && e != SSL_ERROR_WANT_READ) o.failed = failure();
      // Reading can queue an answer, such as the reply to a key update or an alert. A pass that
      // stops because b is full leaves toSend false, and the bytes stay in wbio for a later flush.
      o.toSend = BIO_ctrl_pending(wbio) > 0;
      break;
    }
    return o;
  }

  // The result of a pass that gave bytes, ended or failed: bytes first, the
  // end or the failure from the next read on.
  Result<size_t> finish(Opened& o) {
    // If a pass opens 1000 bytes and then meets close_notify, this read returns 1000 and the next
    // one ErrEof.
    if (o.got > 0) {
      if (o.ended) readEnded = true;
      if (o.failed) readErr = std::move(o.failed);
      return o.got;
    }
    if (o.ended) return ErrEof();
    // Callers come here with bytes, an end or a failure in hand; with none of them this would
    // return an empty error.
    return std::move(o.failed);
  }

  // A callback's own error comes first, because the library would report just that the certificate
  // or the callback failed.
  Error failure() {
    if (callbackErr) return callbackErr;
    return errorf("tls: {}", LastSslError());
  }

  // The handshake bound to ctx, which ends a stuck one by closing the
  // stream below; TLSConn::Handshake runs it once.
  awaitable<Status> runHandshake(ContextPtr ctx) {
    if (!ctx) ctx = Context::Background();
    if (ctx->Done()) co_return ctx->Err();
    // The callback captures the stream pointer by value and not this, so it keeps the stream alive
    // by itself.
    StreamConnPtr stream = raw;
    auto id = ctx->OnDone([stream] { stream->Close(); });
    Status st = co_await handshake();
    // Without the removal, a context ending after the handshake would close a working connection.
    ctx->RemoveCallback(id);
    // When the context closed the stream, the handshake fails with some stream error; the
    // context's own error tells the caller the real cause.
    if (!st && ctx->Done()) st = ctx->Err();
    co_return st;
  }

  awaitable<Status> handshake() {
    for (;;) {
      int rc = 0, e = 0;
      {
        std::lock_guard l(sslMu);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl);
        e = SSL_get_error(ssl, rc);
      }
      // The last messages of this side may still sit in wbio when the library reports success, and
      // the peer waits for them.
      if (rc == 1) co_return co_await flush();
      if (e == SSL_ERROR_WANT_READ) {
        // Our own messages go out before waiting for the peer's. The other way round, both sides
        // could wait for each other forever.
        auto f = co_await flush();
        if (!f) co_return f;
        auto r = co_await fill();
        if (!r) co_return r;
        continue;
      }
      // The error is read before the flush, as a suspension lets other work on the thread change
      // the error queue.
      Error err = failure();
      (void)co_await flush();  // the alert, when there is one
      co_return err;
    }
  }

  std::vector<X509Certificate> peerChain(X509* leaf, STACK_OF(X509) * chain) const {
    std::vector<X509Certificate> peer;
    if (leaf) peer.push_back(X509Certificate::Adopt(leaf));
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      // The library's chain starts with the leaf on the client and leaves it out on the server, so
      // a first entry equal to the leaf is skipped to keep it from appearing twice.
      if (i == 0 && leaf && X509_cmp(x, leaf) == 0) continue;
      peer.push_back(X509Certificate::Adopt(x));
    }
    return peer;
  }

  tls::ConnectionState state(std::vector<X509Certificate> peer) const {
    tls::ConnectionState st;
    st.Version = static_cast<uint16_t>(SSL_version(ssl));
    // False while VerifyCallback runs, since the handshake is still under way then, and also after
    // a failed one.
    st.HandshakeComplete = handshakeOnce.Done() && !handshakeOnce.Outcome();
    st.DidResume = SSL_session_reused(ssl) == 1;
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    st.ServerName = config->ServerName;
    // On a server the name is the one the client asked for, empty if it sent none.
    if (server) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      st.ServerName = sni ? sni : "";
    }
    st.PeerCertificates = std::move(peer);
    return st;
  }

  // The object and its memory streams. Read-ahead stays off: bytes past
  // the current record remain in rbio, where TakeRawInput finds them.
  Status attach() {
    ssl = SSL_new(ctx);
    if (ssl == nullptr) return errorf("tls: {}", LastSslError());
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    // An empty rbio must read as "try again", which becomes SSL_ERROR_WANT_READ, and not as the
    // end of the stream, because fill will add more.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_read_ahead(ssl, 0);
    return Status{};
  }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                        unsigned inLen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    // The outer loop runs over our own list, so our preference decides: with h2 before http/1.1
    // here, a client offering http/1.1 first still gets h2.
    for (const auto& want : self->config->NextProtos) {
      for (unsigned at = 0; at < inLen;) {
        unsigned n = in[at];
        // Each entry is a length byte and a name; a length that runs past the list ends the walk.
        if (at + 1 + n > inLen) break;
        if (n == want.size() && std::equal(want.begin(), want.end(), in + at + 1)) {
          *out = in + at + 1;
          *outLen = static_cast<unsigned char>(n);
          return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + n;
      }
    }
    // With no common protocol the handshake goes on without ALPN instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }

  static int VerifyCallback(X509_STORE_CTX* sctx, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const Config& cfg = *self->config;
    auto peer = self->peerChain(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_untrusted(sctx));
    auto reject = [&](Error err) {
      // The library's interface has no room for our error, so it is parked here. Returning 0 fails
      // the handshake, and failure() then picks it up.
      self->callbackErr = std::move(err);
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
      return 0;
    };
    if (peer.empty()) return reject(Error::New("tls: server sent no certificate"));
    if (auto st = VerifyServerCertificates(cfg, peer, self->state(peer)); !st) return reject(st.error());
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }

  static int ClientCertCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const Config& cfg = *self->config;
    CertificatePtr cert;
    // The callback takes precedence over the fixed list, of which the first certificate alone is
    // used.
    if (cfg.GetClientCertificate) {
      CertificateRequestInfo info;
      info.Version = static_cast<uint16_t>(SSL_version(ssl));
      auto r = cfg.GetClientCertificate(info);
      if (!r) {
        self->callbackErr = r.error();
        return 0;
      }
      cert = *r;
    } else if (!cfg.Certificates.empty()) {
      cert = std::make_shared<const Certificate>(cfg.Certificates.front());
    }
    // Returning 1 without setting a certificate lets the handshake continue with an empty answer,
    // and the server decides whether that will do.
    if (!cert || cert->Chain.empty() || !cert->PrivateKey) return 1;
    if (SSL_use_certificate(ssl, cert->Chain[0].Native()) != 1 ||
        SSL_use_PrivateKey(ssl, cert->PrivateKey.Native()) != 1) {
      self->callbackErr = errorf("tls: client certificate: {}", LastSslError());
      return 0;
    }
    // Clearing first keeps issuers set earlier from being sent along. Chain[0] is the leaf set
    // above, so the loop starts at 1.
    SSL_clear_chain_certs(ssl);
    for (size_t i = 1; i < cert->Chain.size(); ++i) SSL_add1_chain_cert(ssl, cert->Chain[i].Native());
    return 1;
  }
};

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

Result<TLSConnPtr> Client(StreamConnPtr conn, ConfigPtr config) {
  if (!config) config = std::make_shared<Config>();
  if (config->ServerName.empty() && !config->InsecureSkipVerify)
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->raw = std::move(conn);
  impl->config = config;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return errorf("tls: {}", LastSslError());
  // A MinVersion of 0 means TLS 1.2 here, while a MaxVersion of 0 goes through to the library,
  // which takes it as the highest version it supports.
  SSL_CTX_set_min_proto_version(impl->ctx, config->MinVersion ? config->MinVersion : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, config->MaxVersion);
  if (config->SessionTicketsDisabled) SSL_CTX_set_options(impl->ctx, SSL_OP_NO_TICKET);
  // Every decision on the peer's certificate is made by the callback.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(impl->ctx, &TLSConn::Impl::VerifyCallback, impl.get());
  SSL_CTX_set_cert_cb(impl->ctx, &TLSConn::Impl::ClientCertCallback, impl.get());

  // SSL_new copies its settings from the context, so everything set on ctx above has to come
  // before this call.
  if (auto st = impl->attach(); !st) return st.error();
  SSL_set_connect_state(impl->ssl);
  // Server name indication does not permit IP literals, so for an address none is sent; the
  // certificate is still checked against it.
  if (!config->ServerName.empty() && !IpAddr::Parse(config->ServerName).ok())
    SSL_set_tlsext_host_name(impl->ssl, config->ServerName.c_str());
  if (!config->NextProtos.empty()) {
    // ALPN's wire form is a length byte before each name: h2 and http/1.1 become 12 bytes, 1 + 2 +
    // 1 + 8. The length must fit one byte and must not be zero.
    std::string wire;
    for (const auto& p : config->NextProtos) {
      if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(impl->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  return std::make_shared<TLSConn>(std::move(impl));
}

Result<TLSConnPtr> Server(StreamConnPtr conn, ConfigPtr config) {
  if (!config || config->Certificates.empty() || config->Certificates.front().Chain.empty() ||
      !config->Certificates.front().PrivateKey)
    return Error::New("tls: neither Certificates nor GetCertificate set in Config");
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->raw = std::move(conn);
  impl->config = config;
  impl->server = true;
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return errorf("tls: {}", LastSslError());
  SSL_CTX_set_min_proto_version(impl->ctx, config->MinVersion ? config->MinVersion : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, config->MaxVersion);
  if (config->SessionTicketsDisabled) SSL_CTX_set_options(impl->ctx, SSL_OP_NO_TICKET);
  // Without protocols of its own the server installs no callback, and the client's ALPN offer goes
  // unanswered.
  if (!config->NextProtos.empty()) SSL_CTX_set_alpn_select_cb(impl->ctx, &TLSConn::Impl::SelectALPN, impl.get());
  const Certificate& cert = config->Certificates.front();
  if (SSL_CTX_use_certificate(impl->ctx, cert.Chain[0].Native()) != 1 ||
      SSL_CTX_use_PrivateKey(impl->ctx, cert.PrivateKey.Native()) != 1)
    return errorf("tls: server certificate: {}", LastSslError());
  for (size_t i = 1; i < cert.Chain.size(); ++i) SSL_CTX_add1_chain_cert(impl->ctx, cert.Chain[i].Native());
  if (auto st = impl->attach(); !st) return st.error();
  SSL_set_accept_state(impl->ssl);
  return std::make_shared<TLSConn>(std::move(impl));
}

Result<TLSConnPtr> Server(StreamConnPtr conn, const ServerContextPtr& context) {
  if (!context || !context->Native()) return Error::New("tls: no server context");
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->raw = std::move(conn);
  // The shared context already holds the settings, but state() reads config, so an empty one
  // stands in for a null pointer.
  impl->config = std::make_shared<Config>();
  impl->server = true;
  impl->keep = context;
  // Pairs with the SSL_CTX_free in the destructor; without it, closing one connection would
  // release the context under the others.
  SSL_CTX_up_ref(context->Native());
  impl->ctx = context->Native();
  if (auto st = impl->attach(); !st) return st.error();
  // Client certificates are judged by the core's clock.
  const auto& s = context->Settings();
  // The time matters just in the modes that verify a client certificate. It is set on this
  // connection's parameters, as of its creation, and leaves the shared context alone.
  if (s.Time && (s.ClientAuthMode == ClientAuth::VerifyIfGiven || s.ClientAuthMode == ClientAuth::RequireAndVerify))
    X509_VERIFY_PARAM_set_time(SSL_get0_param(impl->ssl), std::chrono::system_clock::to_time_t(s.Time()));
  SSL_set_accept_state(impl->ssl);
  return std::make_shared<TLSConn>(std::move(impl));
}

Status VerifyServerCertificates(const Config& cfg, const std::vector<X509Certificate>& peer,
                                const tls::ConnectionState& state) {
  if (peer.empty()) return Error::New("tls: server sent no certificate");
  // Skipping verification drops the chain and name check alone. Both callbacks below still run, so
  // a caller can do a check of its own instead.
  if (!cfg.InsecureSkipVerify) {
    VerifyOptions o;
    o.DNSName = cfg.ServerName;
    o.Intermediates.assign(peer.begin() + 1, peer.end());
    o.Roots = cfg.RootCAs;
    if (cfg.Time) o.CurrentTime = cfg.Time();
    auto st = Verify(peer[0], o);
    if (!st) return wrapf(st.error(), "tls: failed to verify certificate: {}", st.error());
  }
  if (cfg.VerifyPeerCertificate) {
    std::vector<std::string> raws;
    for (const auto& c : peer) raws.push_back(c.Raw());
    if (auto st = cfg.VerifyPeerCertificate(raws); !st) return st.error();
  }
  if (cfg.VerifyConnection) {
    if (auto st = cfg.VerifyConnection(state); !st) return st.error();
  }
  return Status{};
}

awaitable<Status> TLSConn::Handshake(ContextPtr ctx) {
  // The handshake is bound to the ctx of the call that starts it. The lambda holds a plain
  // pointer, so the connection must outlive the handshake.
  auto run = [impl = impl_.get(), ctx] { return impl->runHandshake(ctx); };
  co_return co_await impl_->handshakeOnce.Do(std::move(run));
}

tls::ConnectionState TLSConn::ConnectionState() const {
  X509* leaf = SSL_get0_peer_certificate(impl_->ssl);
  return impl_->state(impl_->peerChain(leaf, SSL_get_peer_cert_chain(impl_->ssl)));
}

awaitable<Result<size_t>> TLSConn::Read(std::span<uint8_t> b) {
  if (!impl_->handshakeOnce.Done()) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (Error e = impl_->handshakeOnce.Outcome()) {
    co_return e;
  }
  if (b.empty()) co_return size_t{0};
  // Reported once and cleared; the bytes read before this failure were already returned by an
  // earlier call.
  if (impl_->readErr) co_return std::exchange(impl_->readErr, Error());
  if (impl_->readEnded) co_return ErrEof();
  for (;;) {
    // Records already received are opened before the stream is read: the peer's first data may
    // have come in with its last handshake message, and waiting for more could then hang.
    Impl::Opened o = impl_->open(b);
    if (o.toSend) {
      auto f = co_await impl_->flush();
      // The library's failure outranks that of the flush, and finish() still gives out bytes first
      // if there are any.
      if (!f && !o.failed) o.failed = f.error();
    }
    if (o.got > 0 || o.ended || o.failed) co_return impl_->finish(o);
    auto r = co_await impl_->fill();
    if (!r) co_return r.error();
  }
}

Result<size_t> TLSConn::ReadReceived(std::span<uint8_t> b) {
  // Nothing here suspends. A result of 0 means that there is nothing to read yet, also before the
  // handshake; the end of the stream is ErrEof.
  if (!impl_->handshakeOnce.Done()) return size_t{0};
  if (Error e = impl_->handshakeOnce.Outcome()) return e;
  if (b.empty()) return size_t{0};
  if (impl_->readErr) return std::exchange(impl_->readErr, Error());
  if (impl_->readEnded) return ErrEof();
  Impl::Opened o = impl_->open(b);
  // An answer the library queued (a key update) waits for the next flush.
  if (o.got > 0 || o.ended || o.failed) return impl_->finish(o);
  return size_t{0};
}

awaitable<Status> TLSConn::Receive() {
  if (!impl_->handshakeOnce.Done()) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (Error e = impl_->handshakeOnce.Outcome()) {
    co_return e;
  }
  bool toSend;
  {
    std::lock_guard l(impl_->sslMu);
    toSend = BIO_ctrl_pending(impl_->wbio) > 0;
  }
  // Sends answers left queued by ReadReceived, which cannot send them itself, before waiting for a
  // peer that may need them.
  if (toSend)
    if (auto f = co_await impl_->flush(); !f) co_return f;
  // The bytes are stored without being decrypted; a Read or ReadReceived afterwards opens them.
  co_return co_await impl_->fill();
}

void TLSConn::ReadRecordAtATime() { impl_->recordAtATime = true; }

awaitable<Result<size_t>> TLSConn::Write(std::span<const uint8_t> b) {
  if (!impl_->handshakeOnce.Done()) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (Error e = impl_->handshakeOnce.Outcome()) {
    co_return e;
  }
  size_t done = 0;
  while (done < b.size()) {
    int n = 0;
    Error failed;
    {
      std::lock_guard l(impl_->sslMu);
      ERR_clear_error();
      // Pieces of at most 1 MiB, each flushed before the next, bound what piles up in wbio: 2.5
      // MiB goes in three rounds.
      n = SSL_write(impl_->ssl, b.data() + done, static_cast<int>(std::min<size_t>(b.size() - done, 1 << 20)));
      if (n <= 0) failed = impl_->failure();
    }
    if (n <= 0) co_return failed;
    done += static_cast<size_t>(n);
    auto f = co_await impl_->flush();
    if (!f) co_return f.error();
  }
  co_return done;
}

// Goes straight to the stream below and sends no close_notify.
Error TLSConn::Close() { return impl_->raw->Close(); }

StreamConnPtr TLSConn::Upstream() const { return impl_->raw; }

std::vector<uint8_t> TLSConn::TakePlaintext() {
  std::vector<uint8_t> out;
  std::lock_guard l(impl_->sslMu);
  // SSL_pending counts bytes that are decrypted but not yet read, so this empties the current
  // record without waiting for the peer. These bytes come before those of TakeRawInput.
  for (int pending = SSL_pending(impl_->ssl); pending > 0; pending = SSL_pending(impl_->ssl)) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(pending));
    int n = SSL_read(impl_->ssl, out.data() + at, pending);
    if (n <= 0) {
      out.resize(at);
      break;
    }
    out.resize(at + static_cast<size_t>(n));
  }
  return out;
}

std::vector<uint8_t> TLSConn::TakeRawInput() {
  std::lock_guard l(impl_->sslMu);
  // Whatever followed the last opened record, still as it came from the peer; the new owner of the
  // stream must use it before reading from Upstream().
  std::vector<uint8_t> out(BIO_ctrl_pending(impl_->rbio));
  if (out.empty()) return out;
  int n = BIO_read(impl_->rbio, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace krav::component::tls
