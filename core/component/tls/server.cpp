/*
 * Builds one OpenSSL server context from a listener's settings and supplies the callbacks that
 * OpenSSL runs in its handshakes. NewServerContext moves the settings into the heap object first
 * and registers a pointer to that copy, so the callbacks read the loader and the protocol list
 * through it and the object has to outlive the handshakes that use it. The client-certificate
 * policy is translated once, at construction, into OpenSSL verify flags, while the server's own
 * certificate is fetched anew for each handshake.
 */
#include "component/tls/server.hpp"

#include "component/tls/openssl_util.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace krav::component::tls {

namespace {

// The loader's pair for every handshake.
int certCallback(SSL* ssl, void* arg) {
  auto* s = static_cast<const ServerSettings*>(arg);
  auto cert = s->Loader->Current();
  // Returning 0 aborts this handshake only; the next one asks the loader again.
  if (!cert.ok() || !*cert || (*cert)->Chain.empty() || !(*cert)->PrivateKey) return 0;
  const auto& c = **cert;
  if (SSL_use_certificate(ssl, c.Chain[0].Native()) != 1 || SSL_use_PrivateKey(ssl, c.PrivateKey.Native()) != 1)
    return 0;
  // SSL_add1_chain_cert appends, so the current chain is emptied first. Chain[0] went in above as
  // the leaf; a chain of three adds entries 1 and 2. OpenSSL takes its own references, so cert may
  // be released on return.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < c.Chain.size(); ++i) SSL_add1_chain_cert(ssl, c.Chain[i].Native());
  return 1;
}

// The server's order decides.
int alpnCallback(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                 void* arg) {
  auto* s = static_cast<const ServerSettings*>(arg);
  for (const auto& want : s->NextProtos) {
    // The client's list is a run of length-prefixed names: for 2 "h2" 8 "http/1.1" the second
    // length byte is at 0 + 1 + 2 = 3. A length reaching past inLen ends the scan.
    for (unsigned at = 0; at < inLen;) {
      unsigned n = in[at];
      if (at + 1 + n > inLen) break;
      if (n == want.size() && std::equal(want.begin(), want.end(), in + at + 1)) {
        *out = in + at + 1;
        *outLen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + n;
    }
  }
  // Without a common protocol the handshake goes on and carries no ALPN answer.
  return SSL_TLSEXT_ERR_NOACK;
}

// The modes that ask without verifying take any certificate.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

ClientAuth ParseClientAuth(std::string_view text, bool haveClientCAs) {
  ClientAuth mode = ClientAuth::None;
  if (text == "request") mode = ClientAuth::Request;
  else if (text == "require-any") mode = ClientAuth::RequireAny;
  else if (text == "verify-if-given") mode = ClientAuth::VerifyIfGiven;
  else if (text == "require-and-verify") mode = ClientAuth::RequireAndVerify;
  if (mode == ClientAuth::None && haveClientCAs) mode = ClientAuth::RequireAndVerify;
  return mode;
}

ServerContext::~ServerContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<ServerContextPtr> NewServerContext(ServerSettings settings) {
  if (!settings.Loader) return Error::New("tls: no certificate");
  // The object owns the context from here on, so its destructor frees it on the error returns
  // below.
  ServerContextPtr c(new ServerContext(std::move(settings)));
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!c->ctx_) return errorf("tls: {}", LastSslError());
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  auto* s = &c->settings_;
  SSL_CTX_set_cert_cb(c->ctx_, &certCallback, s);
  if (!s->NextProtos.empty()) SSL_CTX_set_alpn_select_cb(c->ctx_, &alpnCallback, s);
  switch (s->ClientAuthMode) {
    case ClientAuth::None:
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::Request:
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, &acceptAny);
      break;
    case ClientAuth::RequireAny:
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &acceptAny);
      break;
    case ClientAuth::VerifyIfGiven:
    case ClientAuth::RequireAndVerify: {
      if (!s->ClientCAs) return Error::New("tls: no client certificate authorities");
      // The store is shared by reference, not copied: authorities added to the pool later count
      // for later handshakes.
      SSL_CTX_set1_verify_cert_store(c->ctx_, s->ClientCAs->NativeStore());
      int mode = SSL_VERIFY_PEER;
      if (s->ClientAuthMode == ClientAuth::RequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(c->ctx_, mode, nullptr);
      break;
    }
  }
  return c;
}

}  // namespace krav::component::tls
