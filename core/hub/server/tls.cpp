/*
 * Runs the server side of TLS for stream connections on OpenSSL. A settings object becomes one
 * shared SSL_CTX, whose callbacks pick the certificate and the ALPN protocol while a handshake
 * runs. For an accepted stream, an SSL is created from that context and wrapped in a connection
 * that keeps OpenSSL on memory buffers: ciphertext moves between those buffers and the raw stream
 * in coroutines, so OpenSSL itself does no socket I/O. The handshake must finish before the
 * connection is handed out for reading and writing.
 */
#include "hub/server/tls.hpp"

#include "component/ntp/ntp.hpp"
#include "component/tls/openssl_util.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace krav::hub::server {

using component::tls::LastSslError;

// Matching is exact and case-sensitive: "Request" falls through to None, which asks clients for no
// certificate.
ClientAuth ParseClientAuth(std::string_view text) {
  if (text == "request") return ClientAuth::Request;
  if (text == "require-any") return ClientAuth::RequireAny;
  if (text == "verify-if-given") return ClientAuth::VerifyIfGiven;
  if (text == "require-and-verify") return ClientAuth::RequireAndVerify;
  return ClientAuth::None;
}

// Owns ctx. The certificate callback holds a raw pointer to this object, so it must stay at one
// address and outlive the handshakes made from it.
struct TLSContext {
  TLSSettings settings;
  SSL_CTX* ctx = nullptr;
  ~TLSContext() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // The loader's pair for every handshake: renewed files take effect at once.
  static int CertCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<TLSContext*>(arg);
    auto cert = self->settings.loader->Current();
    // Returning 0 aborts the handshake; a loader error, a null pair and an empty chain all end
    // here.
    if (!cert.ok() || !*cert || (*cert)->Chain.empty()) return 0;
    const auto& c = **cert;
    // The leaf goes first, so that the key is checked against the new certificate.
    if (SSL_use_certificate(ssl, c.Chain[0].Native()) != 1 || SSL_use_PrivateKey(ssl, c.PrivateKey.Native()) != 1)
      return 0;
    // Chain[0] is already installed, so the rest starts at 1. The add1 call takes its own
    // reference, so the pair may be released on return.
    SSL_clear_chain_certs(ssl);
    for (size_t i = 1; i < c.Chain.size(); ++i) SSL_add1_chain_cert(ssl, c.Chain[i].Native());
    return 1;
  }

  static int AlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned inlen, void*) {
    // Wire form, a length byte before each name: 3 + 9 = 12 bytes, and sizeof - 1 drops the
    // literal's NUL. Our order decides, so a client offering http/1.1 then h2 gets h2.
    static const unsigned char ours[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    // No common protocol does not fail the handshake; Protocol() then returns an empty string.
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // Any certificate passes: the policy only asks for one.
  static int AcceptAny(int, X509_STORE_CTX*) { return 1; }
};

Result<std::shared_ptr<TLSContext>> NewTLSContext(TLSSettings settings) {
  auto t = std::make_shared<TLSContext>();
  t->settings = std::move(settings);
  t->ctx = SSL_CTX_new(TLS_server_method());
  if (!t->ctx) return errorf("tls: {}", LastSslError());
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(t->ctx, &TLSContext::CertCallback, t.get());
  SSL_CTX_set_alpn_select_cb(t->ctx, &TLSContext::AlpnCallback, nullptr);
  switch (t->settings.clientAuth) {
    case ClientAuth::None:
      SSL_CTX_set_verify(t->ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::Request:
      // Without the callback, an unknown issuer would fail the handshake even though this policy
      // does not verify.
      SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, &TLSContext::AcceptAny);
      break;
    case ClientAuth::RequireAny:
      SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &TLSContext::AcceptAny);
      break;
    case ClientAuth::VerifyIfGiven:
    case ClientAuth::RequireAndVerify: {
      if (!t->settings.clientCAs) return Error::New("tls: no client certificate authorities");
      SSL_CTX_set1_verify_cert_store(t->ctx, t->settings.clientCAs->NativeStore());
      int mode = SSL_VERIFY_PEER;
      if (t->settings.clientAuth == ClientAuth::RequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(t->ctx, mode, nullptr);
      break;
    }
  }
  return t;
}

namespace {

class TLSServerConn final : public StreamConn {
 public:
  TLSServerConn(StreamConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input buffer must read as "retry", not end of file; the loops turn that into
    // fill().
    BIO_set_mem_eof_return(rbio_, -1);
    // ssl_ now owns both BIOs, so the destructor frees just ssl_.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~TLSServerConn() override { SSL_free(ssl_); }

  awaitable<Status> Handshake() {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so stale entries must go first.
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) co_return co_await flush();
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ) {
        // The peer may be waiting for our flight, so output leaves before we wait for input.
        auto f = co_await flush();
        if (!f) co_return f;
        auto r = co_await fill();
        if (!r) co_return r;
        continue;
      }
      Error err = errorf("tls: {}", LastSslError());
      (void)co_await flush();
      co_return err;
    }
  }

  std::string Protocol() const {
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &len);
    return alpn ? std::string(reinterpret_cast<const char*>(alpn), len) : std::string();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
      if (n > 0) co_return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) co_return ErrEof();
      if (e != SSL_ERROR_WANT_READ) co_return errorf("tls: {}", LastSslError());
      if (BIO_ctrl_pending(wbio_) > 0) {
        auto f = co_await flush();
        if (!f) co_return f.error();
      }
      auto r = co_await fill();
      if (!r) co_return r.error();
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Held across encrypting and sending, so records leave in sequence order. That is why
    // flushLocked() is called below: flush() would take the lock again.
    auto guard = co_await writeMu_.Lock();
    size_t done = 0;
    while (done < b.size()) {
      ERR_clear_error();
      // At most 1 MiB is encrypted per round, which bounds wbio_: 2.5 MiB goes as 1, 1 and 0.5.
      int n = SSL_write(ssl_, b.data() + done, static_cast<int>(std::min<size_t>(b.size() - done, 1 << 20)));
      if (n <= 0) co_return errorf("tls: {}", LastSslError());
      done += static_cast<size_t>(n);
      auto f = co_await flushLocked();
      if (!f) co_return f.error();
    }
    co_return done;
  }

  Error Close() override { return raw_->Close(); }
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }
  StreamConnPtr Upstream() const override { return raw_; }

 private:
  awaitable<Status> flush() {
    auto guard = co_await writeMu_.Lock();
    co_return co_await flushLocked();
  }
  awaitable<Status> flushLocked() {
    while (BIO_ctrl_pending(wbio_) > 0) {
      std::vector<uint8_t> out(BIO_ctrl_pending(wbio_));
      int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
      if (n <= 0) break;
      out.resize(static_cast<size_t>(n));
      auto w = co_await raw_->Write(out);
      if (!w) co_return w.error();
    }
    co_return Status{};
  }
  awaitable<Status> fill() {
    auto r = co_await raw_->Read(in_);
    if (!r) co_return r.error();
    BIO_write(rbio_, in_.data(), static_cast<int>(*r));
    co_return Status{};
  }

  StreamConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  AsyncMutex writeMu_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(16 * 1024);
};

}  // namespace

awaitable<Result<std::pair<StreamConnPtr, std::string>>> TLSAccept(TLSContext& tls, StreamConnPtr conn) {
  SSL* ssl = SSL_new(tls.ctx);
  if (!ssl) co_return errorf("tls: {}", LastSslError());
  // Certificate dates are judged by the core's corrected clock.
  if (tls.settings.clientAuth == ClientAuth::VerifyIfGiven || tls.settings.clientAuth == ClientAuth::RequireAndVerify) {
    auto now = std::chrono::system_clock::to_time_t(component::ntp::Now());
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), now);
  }
  // c owns ssl from here, so a failed handshake frees it.
  auto c = std::make_shared<TLSServerConn>(conn, ssl);
  auto st = co_await c->Handshake();
  if (!st.ok()) co_return st.error();
  std::string proto = c->Protocol();
  co_return std::make_pair(StreamConnPtr(c), std::move(proto));
}

}  // namespace krav::hub::server
