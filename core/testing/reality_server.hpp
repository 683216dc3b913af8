// A REALITY server for the tests: OpenSSL TLS 1.3 on 127.0.0.1, one
// connection at a time on a thread. Its ClientHello callback opens the
// session-id token with the server's X25519 key (the client's X25519 share,
// or the X25519 half of its X25519MLKEM768 share), and then presents either
// the throw-away Ed25519 proof certificate or an ordinary chain. After the
// handshake it echoes (proof) or answers one HTTP/2 request and records it.
#pragma once

#include "testing/certs.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace krav::component::tls::realitytest {

// The mode picks the certificate in the constructor and in OnClientHello, and the exchange after
// the handshake in ServeOne. The token is tried and recorded in every mode.
enum class Mode {
  Proof,             // token opened: the HMAC proof certificate
  WrongProof,        // an Ed25519 leaf with an ordinary signature, valid for the name
  WrongProofEC,      // an EC leaf valid for the name (any browser shape can take it)
  InvalidChain,      // an EC leaf for another name
  WrongProofSilent,  // as WrongProofEC, but the HTTP/2 request is never answered
};

// What the server saw of one connection.
struct Seen {
  // OnClientHello replaces the whole record, so a new connection's hello also clears ended and the
  // request of the one before.
  bool tokenOpened = false;
  // Has a meaning only when tokenOpened is set, as decryption writes here before the tag is
  // checked.
  std::array<uint8_t, 16> token{};
  std::vector<uint16_t> groups;     // supported_groups of the first hello
  std::vector<uint16_t> shareGroups;  // key_share groups of the first hello
  uint16_t agreedFrom = 0;          // group whose X25519 key opened the token
  bool handshakeDone = false;
  std::vector<std::pair<std::string, std::string>> requestHeaders;  // the HTTP/2 request
  bool gotRequest = false;
  bool clientClosed = false;        // the client ended the connection after the request
  std::string echoed;
  bool ended = false;               // the server is done with the connection
};

// The constructor prepares keys, certificate and listening socket, then one thread runs Serve,
// ServeOne and, inside the handshake, the OpenSSL callbacks. What that thread shares with the test
// afterwards (seen_, cfd_, stopping_) is guarded by mu_; the rest is set before the thread starts
// and only read from then on.
class Server {
 public:
  explicit Server(Mode mode, std::string name = "reality.test")
      : mode_(mode), name_(std::move(name)), root_(testsupport::MakeCert("Reality Test Root", "", true, nullptr)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that has gone must not end the test binary
    // The server's long-term key. A client needs the public half to seal a token this server can
    // open.
    serverKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    size_t n = publicKey_.size();
    EVP_PKEY_get_raw_public_key(serverKey_.get(), publicKey_.data(), &n);
    if (mode_ == Mode::WrongProof) {
      leaf_ = MakeEd25519(name_, &root_);
    } else if (mode_ == Mode::InvalidChain) {
      // Signed by the same root as the good leaf, so for a client that trusts the root only the
      // name is wrong.
      auto m = testsupport::MakeCert("other.test", "DNS:other.test", false, &root_);
      leaf_ = {m.cert, m.key};
    } else {
      // Proof mode gets this leaf too, for hellos whose token does not open.
      auto m = testsupport::MakeCert(name_, "DNS:" + name_, false, &root_);
      leaf_ = {m.cert, m.key};
    }
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks one and getsockname tells which.
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses the members set above without a lock.
    thread_ = std::thread([this] { Serve(); });
  }

  // Shutting down both sockets wakes the thread from a blocking accept or read. The listening
  // descriptor is closed only after the join, so the thread cannot call accept on a number that
  // has been given to something else.
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Serve sets cfd_ to -1 under the same lock before it closes the descriptor, so this cannot
      // hit a reused number.
      if (cfd_ >= 0) ::shutdown(cfd_, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }

  uint16_t Port() const { return port_; }
  const std::array<uint8_t, 32>& PublicKey() const { return publicKey_; }
  const testsupport::MadeCert& Root() const { return root_; }

  // Waits (bounded) until pred holds for what was seen; gives a copy.
  template <class Pred>
  Seen WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A time-out is not reported: the caller has to check the returned copy. pred runs with mu_
    // held, so it must not call WaitFor or Snapshot.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return pred(seen_); });
    return seen_;
  }
  Seen Snapshot() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  using Key = std::shared_ptr<EVP_PKEY>;
  using Cert = std::shared_ptr<X509>;
  struct Pair {
    Cert cert;
    Key key;
  };

  // With an issuer the leaf is signed by the issuer's key over SHA-256; without one it is
  // self-signed. Ed25519 takes no separate digest, hence the null there.
  static Pair MakeEd25519(const std::string& name, const testsupport::MadeCert* issuer) {
    static std::atomic<long> serial{5000};
    Pair p;
    p.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    p.cert.reset(X509_new(), X509_free);
    X509* x = p.cert.get();
    X509_set_version(x, X509_VERSION_3);
    // Each certificate gets its own serial, from 5001 up. The counter is atomic because test
    // threads and server threads both come here.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    // Starting an hour back leaves room for clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
    X509_set_pubkey(x, p.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    for (auto [nid, value] : {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_subject_alt_name, san.c_str()}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so ext is still ours to free.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (issuer)
      X509_sign(x, issuer->key.get(), EVP_sha256());
    else
      X509_sign(x, p.key.get(), nullptr);
    return p;
  }

  // The proof certificate: a self-signed Ed25519 leaf whose signature bytes
  // are HMAC-SHA512(authKey, public key).
  static Pair MakeProof(const std::vector<uint8_t>& authKey) {
    // Signing normally first gives a DER with the right algorithm and a 64-byte signature field to
    // overwrite. The key pair stays real, so the handshake's own signature still verifies against
    // the certificate's public key.
    Pair p = MakeEd25519("proof", nullptr);
    uint8_t pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(p.key.get(), pub, &n);
    uint8_t mac[64];
    unsigned macLen = 0;
    HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), pub, n, mac, &macLen);
    int len = i2d_X509(p.cert.get(), nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(len));
    // i2d_X509 moves the pointer it is given, so it gets a copy and der.data() stays the start.
    uint8_t* w = der.data();
    i2d_X509(p.cert.get(), &w);
    // HMAC-SHA512 is 64 bytes, just as an Ed25519 signature, so no DER length changes.
    std::memcpy(der.data() + der.size() - 64, mac, 64);  // the signature ends the DER
    const uint8_t* r = der.data();
    // Parsed again so that the X509 handed to OpenSSL carries the replaced signature.
    p.cert.reset(d2i_X509(nullptr, &r, static_cast<long>(der.size())), X509_free);
    return p;
  }

  // Reads a two-byte length in bytes, then big-endian values: 00 04 00 1d 00 17 gives 29 and 23.
  // It stops at the stated length or at the end of the data, whichever comes first, and drops an
  // odd last byte.
  static std::vector<uint16_t> U16List(const unsigned char* d, size_t n) {
    std::vector<uint16_t> out;
    if (n < 2) return out;
    size_t len = size_t{d[0]} << 8 | d[1];
    for (size_t i = 2; i + 1 < 2 + len && i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>(d[i] << 8 | d[i + 1]));
    return out;
  }

  // Raw X25519 agreement; peer must point to 32 bytes. False when any OpenSSL step fails, and out
  // is then not to be used.
  static bool X25519(EVP_PKEY* priv, const uint8_t* peer, std::vector<uint8_t>& out) {
    std::shared_ptr<EVP_PKEY> pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32), EVP_PKEY_free);
    std::shared_ptr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(priv, nullptr), EVP_PKEY_CTX_free);
    size_t n = 32;
    out.resize(32);
    return pk && c && EVP_PKEY_derive_init(c.get()) == 1 && EVP_PKEY_derive_set_peer(c.get(), pk.get()) == 1 &&
           EVP_PKEY_derive(c.get(), out.data(), &n) == 1;
  }

  // Makes the 32-byte AES-256 key from the shared secret. The salt is the first 20 bytes of the
  // client random; the other 12 serve as the GCM nonce.
  static bool Hkdf(const std::vector<uint8_t>& ikm, const uint8_t* salt, std::vector<uint8_t>& out) {
    std::shared_ptr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    size_t n = 32;
    out.resize(32);
    return c && EVP_PKEY_derive_init(c.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set1_hkdf_salt(c.get(), salt, 20) == 1 &&
           EVP_PKEY_CTX_set1_hkdf_key(c.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
           EVP_PKEY_CTX_add1_hkdf_info(c.get(), reinterpret_cast<const unsigned char*>("REALITY"), 7) == 1 &&
           EVP_PKEY_derive(c.get(), out.data(), &n) == 1;
  }

  // sealed is 32 bytes, 16 of ciphertext and then the 16-byte tag, which together just fill a
  // session id. Only a true result means that plain is authentic.
  static bool OpenGCM(const std::vector<uint8_t>& key, const uint8_t* nonce, const uint8_t* sealed,
                      const std::vector<uint8_t>& aad, std::array<uint8_t, 16>& plain) {
    std::shared_ptr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    uint8_t tag[16];
    std::memcpy(tag, sealed + 16, 16);
    return c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
           EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
           EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(c.get(), plain.data(), &n, sealed, 16) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(c.get(), plain.data() + n, &n) == 1;
  }

  // Per connection.
  struct Conn {
    Server* server = nullptr;
    // Kept because the token is authenticated over the whole message, while the ClientHello
    // callback gives access to single fields.
    std::vector<uint8_t> firstHello;  // raw handshake message
    // Set once the first hello has been handled.
    bool processed = false;
  };

  // OpenSSL reports each message here before handling it, so firstHello is filled by the time
  // OnClientHello runs. Only an incoming handshake message of type 1 counts, and a second hello
  // does not replace the first.
  static void OnMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    const auto* b = static_cast<const uint8_t*>(buf);
    if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 4 && b[0] == 1 && c->firstHello.empty())
      c->firstHello.assign(b, b + len);
  }

  static int OnClientHello(SSL* ssl, int* alert, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    // After a HelloRetryRequest the callback runs again for the second hello. What was recorded
    // and the certificate chosen from the first one stay.
    if (c->processed) return SSL_CLIENT_HELLO_SUCCESS;
    c->processed = true;
    Server* s = c->server;
    Seen seen;
    const unsigned char* d = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get0_ext(ssl, 10, &d, &n) == 1) seen.groups = U16List(d, n);
    std::vector<uint8_t> authKey;
    if (SSL_client_hello_get0_ext(ssl, 51, &d, &n) == 1 && n >= 2) {
      const uint8_t* x25519 = nullptr;
      const uint8_t* hybrid = nullptr;
      // Skips the two-byte list length. Each entry is a two-byte group, a two-byte length and the
      // key; one that would run past the extension ends the walk.
      for (size_t i = 2; i + 4 <= n;) {
        uint16_t g = static_cast<uint16_t>(d[i] << 8 | d[i + 1]);
        size_t l = size_t{d[i + 2]} << 8 | d[i + 3];
        if (i + 4 + l > n) break;
        seen.shareGroups.push_back(g);
        if (g == 29 && l == 32) x25519 = d + i + 4;
        // The hybrid share is 1184 bytes of ML-KEM-768 key followed by 32 bytes of X25519, so the
        // useful half starts at 1184.
        if (g == 4588 && l == 1184 + 32) hybrid = d + i + 4 + 1184;
        i += 4 + l;
      }
      // When both shares are present the plain one is used, and agreedFrom follows the same
      // choice.
      const uint8_t* peer = x25519 ? x25519 : hybrid;
      const unsigned char* sid = nullptr;
      size_t sidLen = SSL_client_hello_get0_session_id(ssl, &sid);
      const unsigned char* random = nullptr;
      SSL_client_hello_get0_random(ssl, &random);
      std::vector<uint8_t> secret;
      // The session id sits at bytes 39 to 70 of the message: 4 of handshake header, 2 of version,
      // 32 of random and 1 of length come before it. Hence the 71 bytes and the exact id length
      // asked for here.
      if (peer && sidLen == 32 && c->firstHello.size() >= 71 && X25519(s->serverKey_.get(), peer, secret) &&
          Hkdf(secret, random, authKey)) {
        std::vector<uint8_t> aad = c->firstHello;
        // The sealed token cannot be part of its own authenticated data, so its place in the
        // copied hello is zeroed. sid points into OpenSSL's own data and is not touched.
        std::fill(aad.begin() + 39, aad.begin() + 71, 0);
        if (OpenGCM(authKey, random + 20, sid, aad, seen.token)) {
          seen.tokenOpened = true;
          seen.agreedFrom = x25519 ? 29 : 4588;
        }
      }
    }
    Pair use = s->leaf_;
    // In Proof mode a hello without a good token still gets the ordinary leaf.
    if (s->mode_ == Mode::Proof && seen.tokenOpened) use = MakeProof(authKey);
    // Sets the certificate for this connection only. OpenSSL takes its own references, so use may
    // go out of scope.
    if (SSL_use_certificate(ssl, use.cert.get()) != 1 || SSL_use_PrivateKey(ssl, use.key.get()) != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    {
      // The record is built locally and swapped in at once, so a waiting test does not see a
      // half-filled one.
      std::lock_guard lock(s->mu_);
      s->seen_ = std::move(seen);
    }
    s->cv_.notify_all();
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Changes seen_ under the lock, then wakes WaitFor. f must not take mu_ itself.
  void Update(const std::function<void(Seen&)>& f) {
    {
      std::lock_guard lock(mu_);
      f(seen_);
    }
    cv_.notify_all();
  }

  void Serve() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      // The destructor's shutdown of the listening socket ends the loop here.
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        // Testing stopping_ and publishing cfd_ under one lock leaves no gap: either the
        // destructor sees this connection and shuts it down, or the connection is dropped here.
        if (stopping_) {
          ::close(fd);
          return;
        }
        cfd_ = fd;
      }
      // A silent client holds up the only thread for at most 10 s per read.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ServeOne(fd);
      {
        std::lock_guard lock(mu_);
        cfd_ = -1;
        // Set after a failed handshake too, so a test can wait for the end of a connection
        // whatever became of it.
        seen_.ended = true;
      }
      cv_.notify_all();
      ::close(fd);
    }
  }

  void ServeOne(int fd) {
    // Declared before ctx and ssl, which hold pointers to it, so it is destroyed after them.
    Conn conn;
    conn.server = this;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_client_hello_cb(ctx.get(), &Server::OnClientHello, &conn);
    SSL_CTX_set_msg_callback(ctx.get(), &Server::OnMessage);
    SSL_CTX_set_msg_callback_arg(ctx.get(), &conn);
    std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // A client that refuses the certificate ends here, with handshakeDone still false but the
    // hello's findings already recorded.
    if (SSL_accept(ssl.get()) != 1) return;
    Update([](Seen& s) { s.handshakeDone = true; });
    if (mode_ == Mode::Proof) {
      char buf[256];
      for (;;) {
        int r = SSL_read(ssl.get(), buf, sizeof buf);
        if (r <= 0) break;
        // Recorded before it is written back, so a client that has its echo also finds the bytes
        // in echoed.
        Update([&](Seen& s) { s.echoed.append(buf, static_cast<size_t>(r)); });
        if (SSL_write(ssl.get(), buf, r) != r) break;
      }
      return;
    }
    ServeHttp2(ssl.get());
  }

  // SSL_read may return less than asked, so this repeats until n bytes are in. False on an error
  // or an early end.
  static bool ReadN(SSL* ssl, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // An HPACK integer: the low prefix bits, and if they are all ones, seven more bits per following
  // byte. With a 4-bit prefix, 0x0f 0x2b gives 15 + 43 = 58. i moves past the integer and must be
  // inside b on entry.
  static size_t HpackInt(const std::vector<uint8_t>& b, size_t& i, int prefix) {
    const size_t max = (size_t{1} << prefix) - 1;
    size_t v = b[i++] & max;
    if (v < max) return v;
    for (int shift = 0; i < b.size(); shift += 7) {
      uint8_t x = b[i++];
      v += size_t{x & 127u} << shift;
      if (!(x & 128)) break;
    }
    return v;
  }

  // The static-table entries a browser's first request uses.
  static std::pair<std::string, std::string> Static(size_t i) {
    // Other indexes come back as "#" and the number, so an unknown field stays visible in the
    // record.
    switch (i) {
      case 1: return {":authority", ""};
      case 2: return {":method", "GET"};
      case 4: return {":path", "/"};
      case 7: return {":scheme", "https"};
      case 32: return {"cookie", ""};
      case 58: return {"user-agent", ""};
      default: return {"#" + std::to_string(i), ""};
    }
  }

  static std::string HpackString(const std::vector<uint8_t>& b, size_t& i) {
    // Huffman text is not decoded. Its length is still read and skipped, so the fields after it
    // decode in step.
    const bool huffman = (b[i] & 0x80) != 0;
    size_t len = HpackInt(b, i, 7);
    std::string s(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
    return huffman ? "<huffman>" : s;
  }

  // The top bits of each field's first byte tell its form. 0x82, for one, is the indexed form with
  // index 2, which gives :method GET. No dynamic table is kept.
  static std::vector<std::pair<std::string, std::string>> DecodeHeaders(const std::vector<uint8_t>& b) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < b.size();) {
      if (b[i] & 0x80) {
        out.push_back(Static(HpackInt(b, i, 7)));
        continue;
      }
      // A literal that is to be added to the table has a 6-bit index; the other literals have 4
      // bits.
      const int prefix = (b[i] & 0x40) ? 6 : 4;
      if ((b[i] & 0xe0) == 0x20) {  // table size update
        HpackInt(b, i, 5);
        continue;
      }
      size_t idx = HpackInt(b, i, prefix);
      // Index 0 means that the name follows as a string. It must be read in its own statement,
      // before the value, because both reads move i.
      std::string name = idx ? Static(idx).first : HpackString(b, i);
      out.emplace_back(name, HpackString(b, i));
    }
    return out;
  }

  void ServeHttp2(SSL* ssl) {
    uint8_t preface[24];
    if (!ReadN(ssl, preface, sizeof preface) || std::memcmp(preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) != 0)
      return;
    // Our SETTINGS first, as a server does.
    const uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    SSL_write(ssl, settings, sizeof settings);
    // Frames ahead of the HEADERS, such as the client's SETTINGS, are read and passed over. The
    // limit keeps a client that sends no request from holding the loop.
    for (int frames = 0; frames < 16; ++frames) {
      uint8_t h[9];
      if (!ReadN(ssl, h, 9)) return;
      // The frame header is a 3-byte length, the type, the flags and a 4-byte stream number.
      size_t len = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
      std::vector<uint8_t> payload(len);
      // 16384 is HTTP/2's default largest frame, and the empty SETTINGS above did not raise it.
      if (len > 16384 || !ReadN(ssl, payload.data(), len)) return;
      if (h[3] == 1) {  // HEADERS (no padding or priority in ours)
        auto headers = DecodeHeaders(payload);
        // Recorded before the answer goes out, so a client that has its response finds gotRequest
        // set.
        Update([&](Seen& s) {
          s.requestHeaders = headers;
          s.gotRequest = true;
        });
        if (mode_ != Mode::WrongProofSilent) {
          // :status 200 (static index 8), end of stream.
          const uint8_t resp[10] = {0, 0, 1, 1, 5, 0, 0, 0, 1, 0x88};
          SSL_write(ssl, resp, sizeof resp);
        }
        break;
      }
    }
    // Then the client lingers and closes.
    uint8_t buf[256];
    int r = 0;
    // Cleared so that an old EAGAIN is not taken for a time-out when the connection simply ends.
    errno = 0;
    while ((r = SSL_read(ssl, buf, sizeof buf)) > 0) {
    }
    // A receive time-out is not the client closing.
    const bool timedOut = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // Every end but a receive time-out counts as closed, a reset included.
    Update([&](Seen& s) { s.clientClosed = !timedOut; });
  }

  Mode mode_;
  std::string name_;
  testsupport::MadeCert root_;
  Pair leaf_;
  Key serverKey_;
  std::array<uint8_t, 32> publicKey_{};
  int lfd_ = -1;
  // The connection being served, or -1 between connections; guarded by mu_ so that the destructor
  // can shut it down.
  int cfd_ = -1;
  bool stopping_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
};

}  // namespace krav::component::tls::realitytest
