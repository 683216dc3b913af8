// The TLS 1.3 server of server13.hpp: a hand-made client checks every
// message of its flight (the CertificateVerify is Ed25519 although the hello
// offers only ECDSA), then the handshake and record tables (hello faults,
// bad Finished, wrong record types, oversize records, KeyUpdate,
// close_notify both ways); the browser shapes of the fingerprinting client
// and each cipher suite complete a handshake and carry data both ways.
#include "component/tls/hybrid.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "component/utls/server13.hpp"
#include "component/utls/server_conn.hpp"
#include "component/utls/shapes.hpp"
#include "component/utls/uconfig.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace krav::component::utls {
namespace {

using namespace testsupport;

// An Ed25519 key with a self-signed certificate.
ServerConfig13 Server13TestConfig(std::vector<std::string> alpn = {}) {
  // The returned config owns the key through a shared_ptr freed with EVP_PKEY_free; the raw
  // pointer below is only borrowed to fill in and sign the certificate. The names are left empty,
  // so a client that checks the host name or the issuer would refuse this certificate.
  ServerConfig13 c;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  c.Key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  // Ed25519 takes no separate digest, so the digest argument has to be null.
  X509_sign(x.get(), key, nullptr);
  int len = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy and der
  // keeps its start. The call before it, with a null output, only measured the length.
  uint8_t* w = der.data();
  i2d_X509(x.get(), &w);
  c.Chain.push_back(std::move(der));
  c.NextProtos = std::move(alpn);
  return c;
}

// High byte first, as TLS sends its integers: 0x0304 becomes 03 04.
void S13Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Writes type, length and body. The length field has 16 bits, so the body must stay under 65536
// bytes.
void S13PutExt(Bytes& b, uint16_t type, const Bytes& body) {
  S13Put16(b, type);
  S13Put16(b, uint16_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
}

// The defaults make a hello the server accepts, so a table case changes only the field it is
// about. The x25519 and hybrid flags choose which key shares are sent; with both off the key share
// list is present but empty.
struct Server13HelloOpts {
  std::vector<uint16_t> suites = {TLS_AES_128_GCM_SHA256};
  std::vector<uint16_t> versions = {0x0304, 0x0303};
  bool x25519 = true;
  bool hybrid = false;
  std::vector<std::string> alpn;
  std::vector<uint8_t> compression = {0};
};

// The client's side of a TLS 1.3 handshake, by hand, without I/O.
class Server13TestClient {
 public:
  // Builds a ClientHello message with its 4-byte handshake header but no record header, which is
  // the form Start takes. The private keys and the exact bytes stay in the object, because
  // ReadFlight needs them for the shared secret and the transcript. Each call replaces them, so
  // one client serves one handshake.
  Bytes Hello(const Server13HelloOpts& o) {
    auto priv = tls::NewX25519PrivateKey();
    priv_ = *priv;
    auto pub = tls::X25519PublicKey(priv_);
    Bytes b;
    S13Put16(b, 0x0303);
    b.insert(b.end(), 32, 0x5a);
    b.push_back(32);
    // A recognisable session id: ReadFlight demands these same 32 bytes back in the ServerHello.
    b.insert(b.end(), 32, 0xa5);
    S13Put16(b, uint16_t(o.suites.size() * 2));
    for (uint16_t s : o.suites) S13Put16(b, s);
    b.push_back(uint8_t(o.compression.size()));
    b.insert(b.end(), o.compression.begin(), o.compression.end());
    Bytes exts;
    std::string name = "localhost";
    Bytes sni;
    // The list length covers the name type (1 byte), the name length (2) and the name: for
    // "localhost", 9 + 3 = 12.
    S13Put16(sni, uint16_t(name.size() + 3));
    sni.push_back(0);
    S13Put16(sni, uint16_t(name.size()));
    sni.insert(sni.end(), name.begin(), name.end());
    S13PutExt(exts, kExtServerName, sni);
    // This list has a one-byte length counted in bytes, not entries: two versions give 4.
    Bytes versions = {uint8_t(o.versions.size() * 2)};
    for (uint16_t v : o.versions) S13Put16(versions, v);
    S13PutExt(exts, kExtSupportedVersions, versions);
    S13PutExt(exts, kExtSignatureAlgorithms, Bytes{0, 2, 0x04, 0x03});  // ECDSA P-256 only
    Bytes shares;
    // The hybrid share goes before the X25519 one, so when both are offered a server that simply
    // took the first share would pick the hybrid, and the HelloTable case expecting X25519 would
    // fail.
    if (o.hybrid) {
      hybrid_ = *tls::NewX25519MLKEM768ClientKey();
      S13Put16(shares, kGroupX25519MLKEM768);
      S13Put16(shares, uint16_t(hybrid_->share.size()));
      shares.insert(shares.end(), hybrid_->share.begin(), hybrid_->share.end());
    }
    if (o.x25519) {
      S13Put16(shares, kGroupX25519);
      S13Put16(shares, 32);
      shares.insert(shares.end(), pub->begin(), pub->end());
    }
    Bytes ks;
    S13Put16(ks, uint16_t(shares.size()));
    ks.insert(ks.end(), shares.begin(), shares.end());
    S13PutExt(exts, kExtKeyShare, ks);
    if (!o.alpn.empty()) {
      Bytes list;
      for (const auto& p : o.alpn) {
        list.push_back(uint8_t(p.size()));
        list.insert(list.end(), p.begin(), p.end());
      }
      Bytes alpn;
      S13Put16(alpn, uint16_t(list.size()));
      alpn.insert(alpn.end(), list.begin(), list.end());
      S13PutExt(exts, kExtALPN, alpn);
    }
    S13Put16(b, uint16_t(exts.size()));
    b.insert(b.end(), exts.begin(), exts.end());
    hello_ = MarshalHandshake(kTypeClientHello, b);
    return hello_;
  }

  // The server's first flight, every message checked.
  Status ReadFlight(ByteView flight) {
    // Walks the flight in wire order and adds each message to the transcript only after the step
    // that needs the hash without it. On success the key schedule holds the application secrets
    // and Finished can be called; after an error the object is only partly set up.
    size_t off = 0;
    // Yields one record per call and moves off past its 5-byte header and body. The body is a view
    // into flight, so flight must outlive it.
    auto next = [&]() -> Result<std::pair<RecordHeader, ByteView>> {
      auto h = ParseRecordHeader(flight.subspan(off), kMaxCiphertext13);
      if (!h || !*h) return Error::New("short flight");
      ByteView body = flight.subspan(off + 5, (*h)->Length);
      off += 5 + (*h)->Length;
      return std::make_pair(**h, body);
    };
    auto sh = next();
    if (!sh || sh->first.Type != ContentType::Handshake) return Error::New("no ServerHello record");
    // Skips the 4-byte handshake header. The ServerHello must fill its record alone, since the
    // whole record body goes into the transcript below.
    auto msg = ParseServerHello(sh->second.subspan(4));
    if (!msg) return msg.error();
    serverHello_ = *msg;
    if (msg->SessionId != Bytes(32, 0xa5)) return Error::New("session id not echoed");
    if (msg->SupportedVersion != 0x0304) return Error::New("not TLS 1.3");
    suite_ = LookupCipherSuite(msg->CipherSuite);
    if (!suite_) return Error::New("unknown suite");
    Bytes secret;
    // Any group other than X25519 is treated as the hybrid, which relies on Hello having made a
    // hybrid key.
    if (msg->KeyShareGroup == kGroupX25519) {
      auto s = tls::X25519SharedSecret(priv_, msg->KeyShareData);
      if (!s) return s.error();
      secret.assign(s->begin(), s->end());
    } else {
      auto s = tls::X25519MLKEM768Decapsulate(*hybrid_, msg->KeyShareData);
      if (!s) return s.error();
      secret = *s;
    }
    // The hash is known only once the server has named the suite, so the ClientHello waits in
    // hello_ until now. The handshake secrets depend on the hash over exactly ClientHello and
    // ServerHello, which is why both are written before SetSharedSecret.
    transcript_.SetHash(suite_->Hash);
    transcript_.Write(hello_);
    transcript_.Write(ByteView(sh->second));
    ks_.emplace(suite_->Hash);
    ks_->SetSharedSecret(secret, transcript_.Sum());
    readCipher_ = Cipher(ks_->ServerHandshakeTrafficSecret());
    writeCipher_ = Cipher(ks_->ClientHandshakeTrafficSecret());
    // The change_cipher_spec record is plaintext and stays out of the transcript, as it is not a
    // handshake message.
    auto ccs = next();
    if (!ccs || ccs->first.Type != ContentType::ChangeCipherSpec) return Error::New("no change_cipher_spec");
    HandshakeReader hs;
    std::vector<HandshakeMessage> msgs;
    while (off < flight.size()) {
      auto r = next();
      if (!r) return r.error();
      auto o = readCipher_->Open(r->first, r->second);
      if (!o) return o.error();
      hs.Feed(o->Data);
      // One record may hold several messages and a message may span records. An empty result means
      // more data is needed, so the outer loop opens the next record.
      while (auto m = hs.Next()) {
        if (!*m) break;
        msgs.push_back(std::move(**m));
      }
    }
    // The four are EncryptedExtensions, Certificate, CertificateVerify and Finished, in that
    // order; the fixed indexes below depend on it.
    if (msgs.size() != 4) return Error::New("flight of " + std::to_string(msgs.size()) + " messages");
    auto ee = ParseEncryptedExtensions(msgs[0].Body);
    if (!ee) return ee.error();
    alpn_ = ee->ALPNProtocol;
    transcript_.Write(msgs[0].Raw);
    auto cert = ParseCertificate(msgs[1].Body, true);
    if (!cert || cert->Certificates.empty()) return Error::New("no certificate");
    transcript_.Write(msgs[1].Raw);
    // d2i_X509 advances the pointer it is given, hence the separate p.
    const uint8_t* p = cert->Certificates[0].Data.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(cert->Certificates[0].Data.size())),
                                                 X509_free);
    auto cv = ParseCertificateVerify(msgs[2].Body);
    if (!cv || cv->SignatureScheme != kEd25519) return Error::New("CertificateVerify not Ed25519");
    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    // The signed content is 64 spaces, the 33-character context, a zero byte and the transcript
    // hash: 64 + 33 + 1 + 32 = 130 bytes with SHA-256, 146 with SHA-384. The hash ends at the
    // Certificate, so the CertificateVerify itself must be written only after this check.
    Bytes signed_(64, 0x20);
    signed_.insert(signed_.end(), kContext.begin(), kContext.end());
    signed_.push_back(0);
    Bytes h = transcript_.Sum();
    signed_.insert(signed_.end(), h.begin(), h.end());
    if (auto v = VerifySignature(X509_get0_pubkey(x.get()), kEd25519, signed_, cv->Signature, true); !v) return v;
    transcript_.Write(msgs[2].Raw);
    // The server's Finished covers everything up to and including the CertificateVerify, under its
    // handshake traffic secret.
    Bytes want = FinishedVerifyData(suite_->Hash, ks_->ServerHandshakeTrafficSecret(), transcript_.Sum());
    if (msgs[3].Type != kTypeFinished || msgs[3].Body != want) return Error::New("server Finished wrong");
    transcript_.Write(msgs[3].Raw);
    // The application secrets hang on the transcript through the server's Finished, so this comes
    // after that message is written.
    ks_->SetServerFinished(transcript_.Sum());
    return Status{};
  }

  // change_cipher_spec and the client's Finished; the application keys
  // take over after it.
  Bytes Finished(bool corrupt = false) {
    // Needs a successful ReadFlight, since the MAC covers the transcript up to the server's
    // Finished. With corrupt set, one bit of the MAC flips while the record itself is sealed
    // correctly, so the server can open it and fails only on the hash.
    Bytes v = FinishedVerifyData(suite_->Hash, ks_->ClientHandshakeTrafficSecret(), transcript_.Sum());
    if (corrupt) v[0] ^= 1;
    Bytes out = {20, 3, 3, 0, 1, 1};
    // Sealed while writeCipher_ still has the handshake key; swapping the ciphers first would make
    // the record impossible for the server to open.
    auto rec = writeCipher_->Seal(ContentType::Handshake, MarshalHandshake(kTypeFinished, v));
    out.insert(out.end(), rec->begin(), rec->end());
    clientAP_ = ks_->ClientApplicationTrafficSecret();
    serverAP_ = ks_->ServerApplicationTrafficSecret();
    writeCipher_ = Cipher(clientAP_);
    readCipher_ = Cipher(serverAP_);
    return out;
  }
  // Under the handshake key, for faults before the Finished.
  Bytes SealHandshakeKey(ContentType type, const Bytes& payload) {
    // A new cipher is built on each call, so its record numbering starts over and only the first
    // record made this way can match the number the server expects.
    auto c = Cipher(ks_->ClientHandshakeTrafficSecret());
    return *c->Seal(type, payload);
  }
  Bytes Seal(ContentType type, ByteView payload) { return *writeCipher_->Seal(type, payload); }
  // Application data of n bytes in one record, past what Seal allows
  // (AES-128-GCM under the current key, at the cipher's sequence number).
  Bytes SealOversize(size_t n) {
    // Rebuilds the key and IV from clientAP_, so it works only after Finished. It does not advance
    // writeCipher_, so nothing more may be sealed under this key afterwards: the next record would
    // repeat the nonce.
    auto k = DeriveTrafficKeys(suite_->Hash, clientAP_, suite_->KeyLen);
    uint64_t seq = writeCipher_->Sequence();
    uint8_t nonce[12];
    std::memcpy(nonce, k.IV.data(), 12);
    // The record number is XORed, high byte first, into the last 8 of the 12 nonce bytes. With one
    // record already sent, seq is 1 and only nonce[11] changes.
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
    Bytes plain(n, 'x');
    // The byte after the data is the inner content type, 23 for application data.
    plain.push_back(23);
    // The length counts data, type byte and 16-byte tag. For n = 16385 it is 16385 + 1 + 16 =
    // 16402, or 0x4012, giving the bytes 40 12.
    Bytes out = {23, 3, 3, uint8_t((plain.size() + 16) >> 8), uint8_t(plain.size() + 16)};
    out.resize(5 + plain.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, k.Key.data(), nonce);
    // A null output buffer feeds the 5 header bytes in as authenticated data, so a changed header
    // would break the tag.
    EVP_EncryptUpdate(c.get(), nullptr, &len, out.data(), 5);
    EVP_EncryptUpdate(c.get(), out.data() + 5, &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c.get(), out.data() + 5 + len, &len);
    // The tag can be read only after EncryptFinal, and it goes right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 5 + plain.size());
    return out;
  }
  // A KeyUpdate under the current key, then the next key.
  Bytes KeyUpdate(bool request) {
    // The order matters: the KeyUpdate goes out under the old key, and only the records after it
    // use the next one.
    Bytes out = Seal(ContentType::Handshake, MarshalHandshake(kTypeKeyUpdate, Bytes{uint8_t(request)}));
    clientAP_ = NextTrafficSecret(suite_->Hash, clientAP_);
    writeCipher_ = Cipher(clientAP_);
    return out;
  }
  void NextReadKey() {
    // To be called once the server's KeyUpdate has been opened. Open does not look inside
    // messages, so the test must move the read key itself, or the next record fails to open.
    serverAP_ = NextTrafficSecret(suite_->Hash, serverAP_);
    readCipher_ = Cipher(serverAP_);
  }
  // The next record the server sent, opened; in is consumed.
  Result<OpenedRecord> Open(Bytes& in) {
    auto h = ParseRecordHeader(in, kMaxCiphertext13);
    if (!h || !*h || in.size() < size_t{5} + (*h)->Length) return Error::New("no whole record");
    ByteView body(in.data() + 5, (*h)->Length);
    auto r = readCipher_->Open(**h, body);
    // Erased last, because body points into in. The record is consumed even when it did not open.
    in.erase(in.begin(), in.begin() + 5 + (*h)->Length);
    return r;
  }
  const ServerHelloMsg& ServerHello() const { return serverHello_; }
  const std::string& ALPN() const { return alpn_; }

 private:
  std::unique_ptr<RecordCipher> Cipher(const Bytes& secret) {
    // Uses suite_, so it can be called only after ReadFlight has read the ServerHello.
    auto k = DeriveTrafficKeys(suite_->Hash, secret, suite_->KeyLen);
    return std::move(*RecordCipher::New(0x0304, *suite_, k.Key, k.IV));
  }
  tls::X25519Key priv_{};
  std::optional<tls::X25519MLKEM768ClientKey> hybrid_;
  Bytes hello_;
  ServerHelloMsg serverHello_;
  const CipherSuite* suite_ = nullptr;
  Transcript transcript_;
  // Optional because it can be built only with the suite's hash, known from the ServerHello.
  std::optional<KeySchedule13> ks_;
  std::unique_ptr<RecordCipher> readCipher_, writeCipher_;
  // The application secrets now in use in each direction; a KeyUpdate replaces one and leaves the
  // other alone.
  Bytes clientAP_, serverAP_;
  std::string alpn_;
};

TEST(Server13, HelloTable) {
  struct Case {
    const char* name;
    Server13HelloOpts opts;
    std::vector<std::string> serverALPN;
    std::string wantError;  // "" completes
    uint16_t wantSuite = 0, wantGroup = kGroupX25519;
    std::string wantALPN;
  };
  Server13HelloOpts grease;
  // ChaCha20 stands before AES-128 here, so getting ChaCha20 shows that the server follows the
  // client's order once it has skipped the first two values.
  grease.suites = {0x0a0a, 0xc02f, TLS_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256};
  Server13HelloOpts aes256;
  aes256.suites = {TLS_AES_256_GCM_SHA384};
  Server13HelloOpts both;
  both.hybrid = true;
  Server13HelloOpts hybridOnly;
  hybridOnly.hybrid = true;
  hybridOnly.x25519 = false;
  Server13HelloOpts noShare;
  noShare.x25519 = false;
  Server13HelloOpts tls12;
  tls12.versions = {0x0303};
  Server13HelloOpts noSuite;
  noSuite.suites = {0xc02f};
  Server13HelloOpts compression;
  compression.compression = {1};
  Server13HelloOpts alpn;
  alpn.alpn = {"http/1.1", "h2"};
  const Case cases[] = {
      {"AES-128-GCM", {}, {}, "", TLS_AES_128_GCM_SHA256},
      {"client order, GREASE and TLS 1.2 suites skipped", grease, {}, "", TLS_CHACHA20_POLY1305_SHA256},
      {"AES-256-GCM with SHA-384", aes256, {}, "", TLS_AES_256_GCM_SHA384},
      {"X25519 taken over the hybrid", both, {}, "", TLS_AES_128_GCM_SHA256, kGroupX25519},
      {"only X25519MLKEM768: the hybrid answers", hybridOnly, {}, "", TLS_AES_128_GCM_SHA256, kGroupX25519MLKEM768},
      {"the server's ALPN order", alpn, {"h2", "http/1.1"}, "", TLS_AES_128_GCM_SHA256, kGroupX25519, "h2"},
      {"no ALPN in common: none", alpn, {"spdy/3"}, "", TLS_AES_128_GCM_SHA256},
      {"no key share", noShare, {}, "tls: no X25519 key share"},
      {"no TLS 1.3", tls12, {}, "tls: client offered no TLS 1.3 (protocol version)"},
      {"no TLS 1.3 suite", noSuite, {}, "tls: no cipher suite in common"},
      {"no null compression", compression, {}, "tls: client offered no null compression (illegal parameter)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server13TestClient client;
    // Each case gets a new client and server, as both carry the state of a single handshake.
    ServerHandshake13 server(Server13TestConfig(c.serverALPN));
    auto flight = server.Start(client.Hello(c.opts));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(flight.ok());
      EXPECT_EQ(flight.error().Message(), c.wantError);
      // Plain alert: the client has no key yet.
      Bytes alert = server.AlertRecord(flight.error());
      // Five header bytes, then the level and the description, unencrypted.
      ASSERT_EQ(alert.size(), 7u);
      EXPECT_EQ(alert[0], 21);
      continue;
    }
    ASSERT_TRUE(flight.ok()) << flight.error().Message();
    ASSERT_TRUE(client.ReadFlight(*flight).ok());
    EXPECT_EQ(client.ServerHello().CipherSuite, c.wantSuite);
    EXPECT_EQ(client.ServerHello().KeyShareGroup, c.wantGroup);
    EXPECT_EQ(client.ALPN(), c.wantALPN);
    // Feed returns true once the client's Finished has been checked and false while more input is
    // needed.
    auto done = server.Feed(client.Finished());
    ASSERT_TRUE(done.ok()) << done.error().Message();
    EXPECT_TRUE(*done);
  }
}

// Malformed hellos: each a clean error, whatever byte is cut or flipped.
TEST(Server13, MalformedHellos) {
  Server13TestClient client;
  Bytes hello = client.Hello({});
  // Every proper prefix is tried, from the empty input up to the hello without its last byte.
  for (size_t cut = 0; cut < hello.size(); ++cut) {
    ServerHandshake13 server(Server13TestConfig());
    EXPECT_FALSE(server.Start(ByteView(hello).first(cut)).ok()) << cut;
  }
  // A repeated extension.
  Bytes twice = hello;
  Bytes ext = {0, 23, 0, 0};  // extended_master_secret, empty
  twice.insert(twice.end(), ext.begin(), ext.end());
  twice.insert(twice.end(), ext.begin(), ext.end());
  // Offset of the extensions length: handshake header 4, version 2, random 32, session id 1 + 32,
  // suites 2 + 2, compression 1 + 1, together 77. It holds only for the default options with one
  // suite and one compression method.
  size_t extLenAt = 4 + 2 + 32 + 1 + 32 + 2 + 2 + 1 + 1;
  // Two empty extensions of 4 bytes each add 8. This length and the message length are both
  // corrected, so the repetition is the only thing left for the server to reject.
  uint16_t extLen = uint16_t(twice[extLenAt] << 8 | twice[extLenAt + 1]) + 8;
  twice[extLenAt] = uint8_t(extLen >> 8);
  twice[extLenAt + 1] = uint8_t(extLen);
  twice[3] = uint8_t(twice.size() - 4);
  twice[2] = uint8_t((twice.size() - 4) >> 8);
  ServerHandshake13 server(Server13TestConfig());
  auto r = server.Start(twice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tls: invalid ClientHello message");
}

// What the client sends after the server's flight, and what it gets.
TEST(Server13, ClientFlightTable) {
  // A wantAlert of 0 means no alert goes back, which is right when the peer has already ended the
  // handshake with its own.
  struct Case {
    const char* name;
    std::function<Bytes(Server13TestClient&)> flight;
    std::string wantError;
    uint8_t wantAlert = 0;
  };
  // Several inputs stop as soon as the fault can be seen. The oversize cases send just the 5-byte
  // header, so the length alone must be refused, and the message of type 11 has only 2 of its 4
  // header bytes, so the type alone must be enough.
  const Case cases[] = {
      {"bad Finished", [](Server13TestClient& c) { return c.Finished(true); }, "tls: invalid client finished hash",
       kAlertDecryptError},
      {"application data before the Finished",
       [](Server13TestClient& c) { return c.SealHandshakeKey(ContentType::ApplicationData, Bytes{'h', 'i'}); },
       "tls: unexpected message before the client Finished", kAlertUnexpectedMessage},
      {"a plaintext handshake record", [](Server13TestClient&) { return Bytes{22, 3, 3, 0, 4, 20, 0, 0, 32}; },
       "tls: unexpected plaintext handshake message", kAlertUnexpectedMessage},
      {"two change_cipher_spec", [](Server13TestClient&) { return Bytes{20, 3, 3, 0, 1, 1, 20, 3, 3, 0, 1, 1}; },
       "tls: unexpected change_cipher_spec", kAlertUnexpectedMessage},
      {"unknown record type", [](Server13TestClient&) { return Bytes{24, 3, 3, 0, 1, 1}; }, "tls: unexpected record type",
       kAlertUnexpectedMessage},
      {"oversize protected record",
       [](Server13TestClient&) {
         Bytes b = {23, 3, 3, uint8_t((kMaxCiphertext13 + 1) >> 8), uint8_t(kMaxCiphertext13 + 1)};
         return b;
       },
       "tls: oversized record received", kAlertRecordOverflow},
      {"oversize plain record", [](Server13TestClient&) { return Bytes{20, 3, 3, 0x40, 0x01}; },
       "tls: oversized record received", kAlertRecordOverflow},
      {"a record that does not open",
       [](Server13TestClient& c) {
         Bytes r = c.SealHandshakeKey(ContentType::Handshake, Bytes{20, 0, 0, 1, 0});
         // The last byte belongs to the tag, so authentication fails while the header stays valid.
         r.back() ^= 1;
         return r;
       },
       "tls: bad record MAC", kAlertBadRecordMAC},
      {"a Finished of the wrong length",
       [](Server13TestClient& c) { return c.SealHandshakeKey(ContentType::Handshake, Bytes{20, 0, 0, 4, 1, 2, 3, 4}); },
       "tls: invalid Finished message", kAlertDecodeError},
      {"another message", [](Server13TestClient& c) { return c.SealHandshakeKey(ContentType::Handshake, Bytes{11, 0}); },
       "tls: unexpected handshake message", kAlertUnexpectedMessage},
      {"the client's alert", [](Server13TestClient&) { return Bytes{21, 3, 3, 0, 2, 2, 40}; },
       "remote error: tls: handshake failure", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server13TestClient client;
    ServerHandshake13 server(Server13TestConfig());
    auto flight = server.Start(client.Hello({}));
    ASSERT_TRUE(flight.ok());
    ASSERT_TRUE(client.ReadFlight(*flight).ok());
    // Byte by byte: nothing is decided before its record is whole.
    Bytes in = c.flight(client);
    Result<bool> r = false;
    // Stops at the first error; the result starts as false, meaning not finished, so that the loop
    // is entered.
    for (size_t i = 0; i < in.size() && r.ok() && !*r; ++i) r = server.Feed(ByteView(in).subspan(i, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.wantError);
    EXPECT_EQ(ServerHandshake13::AlertFor(r.error()), c.wantAlert ? c.wantAlert : kAlertHandshakeFailure);
    Bytes alert = server.AlertRecord(r.error());
    if (c.wantAlert == 0) {
      EXPECT_TRUE(alert.empty());
    } else {
      // Under the server's handshake key.
      EXPECT_EQ(alert.size(), 5u + 2 + 1 + 16);
      EXPECT_EQ(alert[0], 23);
    }
  }
}

// The data phase over a socket: echo, a KeyUpdate asking for one back, an
// oversize plaintext, a wrong record type, close_notify.
class Server13Stream : public ::testing::Test {
 protected:
  // The handshake runs in memory and only then does the connection take over the socket. The first
  // application record is fed together with the Finished, so the server has to keep those bytes
  // and Take has to hand them on; each test therefore reads "one" first.
  void SetUp() override {
    pair = MakeTcpPair();
    ServerHandshake13 server(Server13TestConfig());
    auto flight = server.Start(client.Hello({}));
    ASSERT_TRUE(flight.ok());
    ASSERT_TRUE(client.ReadFlight(*flight).ok());
    Bytes fin = client.Finished();
    Bytes first = client.Seal(ContentType::ApplicationData, Bytes{'o', 'n', 'e'});
    fin.insert(fin.end(), first.begin(), first.end());
    auto done = server.Feed(fin);
    ASSERT_TRUE(done.ok() && *done);
    conn = std::make_shared<ServerConn13>(pair.server, server.Take());
  }
  void Send(const Bytes& b) { ASSERT_TRUE(RunSync(pair.client->Write(b)).ok()); }
  std::string ServerRead() {
    std::vector<uint8_t> b(64);
    auto n = RunSync(conn->Read(b));
    // Errors come back as text, so a single comparison covers both data and failure.
    if (!n.ok()) return "error: " + n.error().Message();
    return std::string(b.begin(), b.begin() + *n);
  }
  // The next record from the server, opened by the client.
  Result<OpenedRecord> ClientRecord() {
    // Reads until a whole record is buffered. Bytes beyond it stay in the buffer for the next
    // call, as one read may bring several records.
    for (;;) {
      auto h = ParseRecordHeader(in, kMaxCiphertext13);
      if (h.ok() && *h && in.size() >= 5 + (*h)->Length) return client.Open(in);
      std::vector<uint8_t> b(4096);
      auto n = RunSync(pair.client->Read(b));
      if (!n.ok()) return n.error();
      in.insert(in.end(), b.begin(), b.begin() + *n);
    }
  }

  TcpPair pair;
  Server13TestClient client;
  ServerConn13Ptr conn;
  Bytes in;
};

TEST_F(Server13Stream, DataAndKeyUpdate) {
  // The data that came with the Finished.
  EXPECT_EQ(ServerRead(), "one");
  ASSERT_TRUE(RunSync(conn->Write(std::vector<uint8_t>{'a'})).ok());
  auto r = ClientRecord();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Data, Bytes{'a'});
  // A KeyUpdate asking for one back, then data under the new key.
  Bytes ku = client.KeyUpdate(true);
  // Sealed after KeyUpdate, so under the next key, and sent in the same write: the server must
  // change keys between two records that may arrive together.
  Bytes two = client.Seal(ContentType::ApplicationData, Bytes{'t', 'w', 'o'});
  ku.insert(ku.end(), two.begin(), two.end());
  Send(ku);
  EXPECT_EQ(ServerRead(), "two");
  // The server's KeyUpdate under its old key, then its data under the new.
  r = ClientRecord();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Type, ContentType::Handshake);
  // The final 0 asks for no update in return; a request here would make the two sides answer each
  // other without end.
  EXPECT_EQ(r->Data, (Bytes{kTypeKeyUpdate, 0, 0, 1, 0}));
  client.NextReadKey();
  // A write larger than a record goes as several full ones.
  std::vector<uint8_t> big(kMaxPlaintext * 2 + 5, 'z');
  ASSERT_TRUE(RunSync(conn->Write(big)).ok());
  size_t got = 0;
  while (got < big.size()) {
    r = ClientRecord();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_LE(r->Data.size(), kMaxPlaintext);
    got += r->Data.size();
  }
  EXPECT_EQ(got, big.size());
  // A KeyUpdate without request gets no answer; close_notify ends the stream.
  Send(client.KeyUpdate(false));
  // The client has updated twice by now, so the server can open this close_notify, and report EOF,
  // only if it followed both key changes.
  Send(client.Seal(ContentType::Alert, Bytes{1, 0}));
  EXPECT_EQ(ServerRead(), "error: EOF");
}

// No half-close: close_notify goes out, then the stream ends.
TEST_F(Server13Stream, CloseWriteClosesBothWays) {
  EXPECT_EQ(ServerRead(), "one");
  EXPECT_FALSE(conn->CloseWrite());
  auto r = ClientRecord();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Type, ContentType::Alert);
  EXPECT_EQ(r->Data, (Bytes{kAlertLevelWarning, kAlertCloseNotify}));
  // Read from the raw socket: after the alert the TCP stream itself must end.
  std::vector<uint8_t> b(16);
  auto n = RunSync(pair.client->Read(b));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().Message();
  EXPECT_FALSE(RunSync(conn->Write(std::vector<uint8_t>{'x'})).ok());
}

TEST_F(Server13Stream, FaultsTable) {
  struct Case {
    const char* name;
    std::function<Bytes(Server13TestClient&)> send;
    std::string wantError;
    uint8_t wantAlert;
  };
  const Case cases[] = {
      {"plaintext over the limit",
       [](Server13TestClient& c) { return c.SealOversize(kMaxPlaintext + 1); },
       "tls: oversized record received", kAlertRecordOverflow},
      {"record over the limit",
       [](Server13TestClient&) { return Bytes{23, 3, 3, uint8_t((kMaxCiphertext13 + 1) >> 8), uint8_t(kMaxCiphertext13 + 1)}; },
       "tls: oversized record received", kAlertRecordOverflow},
      {"an unprotected record", [](Server13TestClient&) { return Bytes{22, 3, 3, 0, 1, 0}; }, "tls: unexpected record type",
       kAlertUnexpectedMessage},
      {"change_cipher_spec after the handshake", [](Server13TestClient&) { return Bytes{20, 3, 3, 0, 1, 1}; },
       "tls: unexpected record type", kAlertUnexpectedMessage},
      {"a handshake message other than KeyUpdate",
       [](Server13TestClient& c) { return c.Seal(ContentType::Handshake, MarshalHandshake(kTypeNewSessionTicket, Bytes(8))); },
       "tls: unexpected handshake message after the handshake", kAlertUnexpectedMessage},
      {"a bad KeyUpdate",
       [](Server13TestClient& c) { return c.Seal(ContentType::Handshake, Bytes{kTypeKeyUpdate, 0, 0, 1, 2}); },
       "tls: invalid KeyUpdate message", kAlertDecodeError},
      {"KeyUpdate sharing its record",
       [](Server13TestClient& c) {
         // A complete 5-byte KeyUpdate is followed by the first byte of another message. The rest
         // of that message would come under the new key, so the server must refuse it.
         return c.Seal(ContentType::Handshake, Bytes{kTypeKeyUpdate, 0, 0, 1, 0, kTypeKeyUpdate});
       },
       "tls: handshake message split across a key change", kAlertUnexpectedMessage},
  };
  // One case per connection: a fault ends it.
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already run SetUp for the first case. Later cases need a new client and an
    // empty buffer, because old keys, transcript or leftover bytes would spoil the next handshake.
    if (!first) {
      in.clear();
      client = Server13TestClient();
      SetUp();
    }
    first = false;
    EXPECT_EQ(ServerRead(), "one");
    Send(c.send(client));
    EXPECT_EQ(ServerRead(), "error: " + c.wantError);
    auto alert = ClientRecord();
    ASSERT_TRUE(alert.ok()) << alert.error().Message();
    EXPECT_EQ(alert->Type, ContentType::Alert);
    // The alert opens with the server's application key, so this also checks that the alert is
    // sent protected after the handshake.
    EXPECT_EQ(alert->Data, (Bytes{kAlertLevelFatal, c.wantAlert}));
    // Writes fail after the alert.
    EXPECT_FALSE(RunSync(conn->Write(std::vector<uint8_t>{'x'})).ok());
  }
}

// The fingerprinting client with every browser shape (none offers Ed25519
// signatures), and with each TLS 1.3 suite first, completes a handshake
// with the server and moves data both ways.
TEST(Server13, BrowserShapesAndSuites) {
  struct Case {
    std::string name;
    HelloFingerprint fp;
    uint16_t wantSuite;
  };
  std::vector<Case> cases;
  // The fingerprints below hold pointers into this vector. The reserve keeps it from moving its
  // elements while three shapes are added; a fourth suite in the list needs a larger reserve.
  static std::vector<HelloShape> edited;
  edited.reserve(3);
  for (const auto& name : FingerprintNames()) {
    HelloFingerprint fp;
    ASSERT_TRUE(GetFingerprint(name, fp));
    // Shapes that stop below TLS 1.3 cannot talk to this server. The count check after the loop
    // makes sure that this skip does not quietly empty the table.
    if (fp.Shape && fp.Shape->MaxVersion < 0x0304) continue;
    cases.push_back({name, fp, 0});
  }
  EXPECT_GE(cases.size(), 10u);
  for (uint16_t s : {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    HelloFingerprint fp;
    ASSERT_TRUE(GetFingerprint("chrome", fp));
    // A copy, so the edit does not touch the shape the other cases use.
    HelloShape shape = *fp.Shape;
    auto& cs = shape.CipherSuites;
    // The suite is removed before it is put in front, so it is not offered twice.
    cs.erase(std::remove(cs.begin(), cs.end(), s), cs.end());
    cs.insert(cs.begin() + 1, s);  // after GREASE
    edited.push_back(shape);
    fp.Shape = &edited.back();
    cases.push_back({"chrome, suite " + std::to_string(s) + " first", fp, s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair();
    auto served = std::make_shared<std::promise<std::string>>();
    // The coroutine takes what it needs as arguments by value, so its frame owns the socket and
    // the promise for as long as it runs.
    auto serve = [](StreamConnPtr raw, std::shared_ptr<std::promise<std::string>> out) -> awaitable<void> {
      Bytes head(5);
      auto h = co_await net::ReadFull(*raw, head);
      // Bytes 3 and 4 of the record header are the length. The buffer then holds the bare
      // handshake message, which expects the whole hello to arrive in one record.
      Bytes msg(size_t(head[3]) << 8 | head[4]);
      auto m = co_await net::ReadFull(*raw, msg);
      if (!h.ok() || !m.ok()) {
        out->set_value("no hello");
        co_return;
      }
      auto op = Accept13(raw, std::move(msg), {}, Server13TestConfig({"h2", "http/1.1"}));
      auto conn = co_await std::move(op);
      if (!conn.ok()) {
        out->set_value(conn.error().Message());
        co_return;
      }
      // Echo until the client's close_notify.
      std::vector<uint8_t> b(70000);
      for (;;) {
        auto n = co_await (*conn)->Read(b);
        if (!n.ok()) break;
        if (!(co_await (*conn)->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
      }
      out->set_value("ok");
    };
    // The server runs alongside while the test drives the client; the promise carries its outcome
    // back.
    Spawn(serve(pair.server, served), "server13 test");
    auto cfg = std::make_shared<Config>();
    // The test certificate is self-signed, so chain checking is off. The next setting is needed
    // because the server signs with Ed25519, which none of the shapes offers.
    cfg->InsecureSkipVerify = true;
    cfg->AcceptEd25519CertificateVerify = true;
    cfg->ServerName = "localhost";
    cfg->NextProtos = {"h2", "http/1.1"};
    auto u = UClient(pair.client, cfg, c.fp);
    ASSERT_TRUE(u.ok());
    auto hs = RunSync((*u)->Handshake(Context::Background()));
    ASSERT_TRUE(hs.ok()) << hs.error().Message();
    auto st = (*u)->ConnectionState();
    EXPECT_EQ(st.Version, 0x0304);
    if (c.wantSuite) EXPECT_EQ(st.CipherSuite, c.wantSuite);
    // More than one record can hold and more than the server's 70000-byte buffer, so the echo
    // needs several records and at least two reads.
    std::vector<uint8_t> data(100000);
    // A changing pattern, so lost or swapped pieces show up in the comparison: index 37 gives 259,
    // stored as 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_TRUE(RunSync((*u)->Write(data)).ok());
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(RunSync(net::ReadFull(**u, back)).ok());
    EXPECT_EQ(back, data);
    ASSERT_TRUE(RunSync((*u)->CloseNotify()).ok());
    // close_notify ends the echo loop, and waiting here lets the server finish before the client
    // closes its socket.
    EXPECT_EQ(served->get_future().get(), "ok");
    (void)(*u)->Close();
  }
}

}  // namespace
}  // namespace krav::component::utls
