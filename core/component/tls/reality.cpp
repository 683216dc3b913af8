/*
 * Hides a client's proof of identity in the session id of a TLS 1.3 ClientHello and recognises the
 * matching server by a certificate signature made with the same shared key. GetRealityConn drives
 * it: it prepares a hello, seals it before anything is sent, runs the handshake, and hands out the
 * connection if the verifier has set its verified flag. The verifier is the shared state: sealing
 * stores authKey in it, and the certificate callback reads that key during the handshake. A server
 * that passes ordinary certificate checks without the proof gets one HTTP/2 request in the
 * background, while the caller gets an error.
 */
#include "component/tls/reality.hpp"

#include "common/log/log.hpp"
#include "component/ntp/ntp.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/uconfig.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace krav::component::tls {

namespace {

// Raw hello layout: 4-byte handshake header, 2-byte version, 32-byte random,
// 1-byte session-id length, then the session id.
constexpr size_t kRandomOffset = 6;
constexpr size_t kSessionIdLengthOffset = 38;
constexpr size_t kSessionIdOffset = 39;
constexpr size_t kSessionIdSize = 32;
constexpr size_t kMinHelloSize = kSessionIdOffset + kSessionIdSize;  // 71
// Total number of hellos built for one connection, the first included.
constexpr int kMaxAttempts = 4;

// The mutex and the hooks are allocated once and not destroyed, so a background fallback still
// running at process exit can use them.
std::mutex& hooksMu() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
// Call with hooksMu held; the reference is to the shared object itself.
detail::RealityTestHooks& hooksLocked() {
  static detail::RealityTestHooks& h = *new detail::RealityTestHooks;
  return h;
}
// Returns a copy, so callers read the fields and run the callback after the lock is released.
detail::RealityTestHooks Hooks() {
  std::lock_guard lock(hooksMu());
  return hooksLocked();
}

// These two errors double as sentinels: GetRealityConn recognises them with Is and draws a new
// hello, while other sealing errors end the attempt.
const Error& errNilKeyShareKeys() {
  static const Error& e = *new Error(Error::New("nil keyShareKeys"));
  return e;
}
const Error& errNilEcdheKey() {
  static const Error& e = *new Error(Error::New("nil ecdheKey"));
  return e;
}

uint32_t RandomU32() {
  uint8_t b[4];
  utls::RandomBytes(b);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Uniform in [lo, hi]; the ranges are tiny, so the modulo bias is nil.
int RandomIn(int lo, int hi) { return lo + static_cast<int>(RandomU32() % static_cast<uint32_t>(hi - lo + 1)); }

// AES-256-GCM: ciphertext || 16-byte tag.
Result<std::vector<uint8_t>> SealGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(plaintext.size() + 16);
  int n = 0, m = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The update with a null output feeds the additional data, which must come
  // before the plaintext. The tag exists once Final has run and goes right behind the ciphertext.
  // A failed step, or a null context, short-circuits the rest.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  if (!ok) return Error::New("REALITY: AES-GCM sealing failed");
  return out;
}

// The private X25519 scalar for the agreement: the classical share, or the
// X25519 half of the hybrid one. An empty group means no key at all.
struct AgreementKey {
  uint16_t Group = 0;
  std::vector<uint8_t> Private;
};

// Prefers a classical share that has a private key and turns to the hybrid one if there is none.
// The first match is returned whatever its group is, so the caller must check Group before using
// the scalar with X25519.
Result<AgreementKey> FindAgreementKey(const utls::HandshakeState& st) {
  if (st.KeyShares.empty()) return errNilKeyShareKeys();
  for (const auto& k : st.KeyShares) {
    if (k.Group == utls::kGroupX25519MLKEM768 || k.Group == utls::kGroupX25519Kyber768) continue;
    if (k.Private.empty()) continue;
    return AgreementKey{k.Group, k.Private};
  }
  // The hybrid private key ends with the X25519 scalar, so its last kX25519KeySize bytes are taken
  // and the group is reported as plain X25519.
  for (const auto& k : st.KeyShares) {
    if (k.Group != utls::kGroupX25519MLKEM768 || k.Private.size() < kX25519KeySize) continue;
    return AgreementKey{utls::kGroupX25519, std::vector<uint8_t>(k.Private.end() - kX25519KeySize, k.Private.end())};
  }
  return errNilEcdheKey();
}

}  // namespace

// Means that the handshake succeeded but the peer did not prove knowledge of the shared key.
const Error& ErrRealityAuthFailed() {
  static const Error& e = *new Error(Error::New("REALITY authentication failed"));
  return e;
}

void detail::SetRealityTestHooks(RealityTestHooks hooks) {
  std::lock_guard lock(hooksMu());
  hooksLocked() = std::move(hooks);
}

::krav::Status realityVerifier::VerifyConnection(const utls::ConnectionState& st) {
  // The hybrid flag and the local address feed the debug line and play no part in the decision.
  bool hybrid = false;
  std::string local = "<nil>";
  if (conn != nullptr) {
    if (const auto* sh = conn->ServerHello()) hybrid = sh->KeyShareGroup == utls::kGroupX25519MLKEM768;
    if (auto up = conn->Upstream()) {
      if (auto a = up->LocalAddr()) local = a->String();
    }
  }
  log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}", local, hybrid);
  if (st.PeerCertificates.empty()) return Error::New("tls: server sent no certificate");
  const X509Certificate& leaf = st.PeerCertificates.front();

  EVP_PKEY* pub = X509_get0_pubkey(leaf.Native());
  // The proof needs an Ed25519 leaf and the 32-byte key left by SealRealityHello. Otherwise
  // control falls through to ordinary verification below.
  if (pub != nullptr && EVP_PKEY_id(pub) == EVP_PKEY_ED25519 && authKey.size() == 32) {
    uint8_t raw[32];
    size_t rawLen = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pub, raw, &rawLen) == 1 && rawLen == sizeof raw) {
      uint8_t mac[EVP_MAX_MD_SIZE];
      unsigned macLen = 0;
      const ASN1_BIT_STRING* sig = nullptr;
      const X509_ALGOR* alg = nullptr;
      X509_get0_signature(&sig, &alg, leaf.Native());
      // The certificate's signature field is not checked as a signature here. It must equal
      // HMAC-SHA512 of the raw 32-byte public key under authKey; both are 64 bytes long, so such a
      // value fits where an Ed25519 signature would be.
      if (HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), raw, rawLen, mac, &macLen) !=
              nullptr &&
          sig != nullptr && sig->length == static_cast<int>(macLen) &&
          utls::ConstantTimeEqual(std::span<const uint8_t>(mac, macLen),
                                  std::span<const uint8_t>(sig->data, static_cast<size_t>(sig->length)))) {
        // Set on this path alone. Ordinary verification can also return success, and
        // GetRealityConn tells the two apart by this flag.
        verified = true;
        return ::krav::Status{};
      }
    }
  }

  // No proof: the chain is judged as for a normal TLS client, with the leaf first and the
  // remaining certificates as intermediates. Success lets the handshake finish, so that the
  // fallback can use the session.
  VerifyOptions o;
  o.DNSName = serverName;
  o.Intermediates.assign(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
  o.Roots = Hooks().Roots;
  o.CurrentTime = ntp::Now();
  return Verify(leaf, o);
}

::krav::Status SealRealityHello(utls::UConn& conn, const RealityConfig& config, realityVerifier& v) {
  utls::HandshakeState* st = conn.PreparedState();
  std::vector<uint8_t>& raw = conn.PreparedHelloRaw();
  if (st == nullptr || raw.empty()) return Error::New("REALITY: the handshake state is not prepared");
  // The offsets below are fixed, so the length byte must say exactly 32; a shorter or absent
  // session id would shift the fields after it.
  if (raw.size() < kMinHelloSize || raw[kSessionIdLengthOffset] != kSessionIdSize)
    return Error::New("REALITY: the ClientHello has no 32-byte session id");

  // The token: Unix time (64-bit big-endian) in bytes 0-7, the version over
  // bytes 0-2, the short id in bytes 8-15.
  std::array<uint8_t, 16> token{};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  const uint64_t unix = static_cast<uint64_t>(now);
  // Big-endian, so i = 0 shifts by 56 and i = 7 by 0. A present-day time fits in the low 32 bits,
  // bytes 4-7, so writing the version over bytes 0-2 loses nothing.
  for (int i = 0; i < 8; ++i) token[i] = static_cast<uint8_t>(unix >> (56 - 8 * i));
  std::copy(config.ShortID.begin(), config.ShortID.end(), token.begin() + 8);
  token[0] = 1;
  token[1] = 8;
  token[2] = 2;

  // Clears the whole field first, since the token fills only 16 of its 32 bytes.
  std::fill(raw.begin() + kSessionIdOffset, raw.begin() + kSessionIdOffset + kSessionIdSize, 0);
  std::copy(token.begin(), token.end(), raw.begin() + kSessionIdOffset);

  auto key = FindAgreementKey(*st);
  if (!key) return key.error();
  // This error is not one of the retry sentinels, so a hello whose first usable share is of
  // another group ends the connection attempt.
  if (key->Group != utls::kGroupX25519)
    return errorf("crypto/ecdh: private key of group {} cannot agree with an X25519 public key", key->Group);
  auto secret = X25519SharedSecret(key->Private, config.PublicKey);
  if (!secret) return secret.error();
  // Holds the raw X25519 secret for now; the derived key replaces it below, before anything is
  // sealed.
  v.authKey.assign(secret->begin(), secret->end());
  if (v.authKey.empty()) return Error::New("nil auth_key");

  // The hello random serves twice: bytes 0-19 are the HKDF salt and bytes 20-31 the 12-byte GCM
  // nonce. The peer can read both from the hello.
  const std::span<const uint8_t> random(raw.data() + kRandomOffset, 32);
  static constexpr std::string_view kInfo = "REALITY";
  auto prk = utls::HkdfExtract(utls::Hash::SHA256, random.first(20), v.authKey);
  auto derived = utls::HkdfExpand(utls::Hash::SHA256, prk,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()),
                                  32);
  if (derived.size() != 32) return Error::New("REALITY: key derivation failed");
  // Overwrites the secret in place. From here on authKey is both the sealing key and the HMAC key
  // that VerifyConnection expects.
  std::copy(derived.begin(), derived.end(), v.authKey.begin());

  // The additional data is the hello with the session id field zeroed.
  std::vector<uint8_t> aad = raw;
  std::fill(aad.begin() + kSessionIdOffset, aad.begin() + kSessionIdOffset + kSessionIdSize, 0);
  // A 16-byte token and a 16-byte tag make 32 bytes, exactly the session id field. The tag covers
  // the rest of the hello as well, so changing any byte of raw after this point breaks the seal.
  auto sealed = SealGCM(v.authKey, random.subspan(20, 12), token, aad);
  if (!sealed) return sealed.error();
  std::copy(sealed->begin(), sealed->end(), raw.begin() + kSessionIdOffset);
  // The parsed hello must agree with the raw bytes, as the server echoes the session id in its
  // answer.
  st->Hello.SessionId.assign(sealed->begin(), sealed->end());
  return ::krav::Status{};
}

namespace {

struct Attempt {
  utls::UConnPtr conn;
  std::shared_ptr<realityVerifier> verifier;
};

// Builds a new connection object over the same stream with its own verifier, so a discarded
// attempt leaves no key behind in the next one. Nothing is written to the stream in between.
Result<Attempt> PrepareAttempt(const StreamConnPtr& s, const std::string& serverName, const RealityConfig& config,
                               const utls::HelloFingerprint& fp) {
  auto v = std::make_shared<realityVerifier>();
  v->serverName = serverName;
  auto cfg = std::make_shared<utls::Config>();
  cfg->Time = [] { return ntp::Now(); };
  cfg->ServerName = serverName;
  cfg->InsecureSkipVerify = true;  // the verifier decides
  cfg->SessionTicketsDisabled = true;
  cfg->AcceptEd25519CertificateVerify = true;  // the proof certificate is Ed25519
  // The connection owns the verifier through this callback; the verifier
  // only points back at it.
  cfg->VerifyConnection = [v](const utls::ConnectionState& st) { return v->VerifyConnection(st); };
  auto u = utls::UClient(s, cfg, fp);
  if (!u) return u.error();
  v->conn = u->get();
  // The hello has to be built before the hybrid share can be taken out of it, and both steps must
  // precede sealing, which authenticates the final bytes.
  if (auto b = (*u)->BuildHandshakeState(); !b) return b.error();
  if (!config.SupportX25519MLKEM768) {
    if (auto b = utls::BuildRemovedX25519MLKEM768HandshakeState(**u); !b) return b.error();
  }
  return Attempt{*u, v};
}

}  // namespace

awaitable<Result<utls::UConnPtr>> GetRealityConn(ContextPtr ctx, StreamConnPtr conn, std::string serverName,
                                                 const RealityConfig& configRef, utls::HelloFingerprint fp) {
  const RealityConfig config = configRef;
  if (!ctx) ctx = Context::Background();
  Attempt a;
  // Attempts count from 1, so failures 1 to 3 may loop and the fourth returns its error.
  for (int attempt = 1;; ++attempt) {
    auto p = PrepareAttempt(conn, serverName, config, fp);
    if (!p) co_return p.error();
    auto sealed = SealRealityHello(*p->conn, config, *p->verifier);
    if (sealed) {
      a = std::move(*p);
      break;
    }
    // Only a hello without a usable key share is worth another draw; nothing
    // has been sent yet.
    const bool retry = sealed.error().Is(errNilKeyShareKeys()) || sealed.error().Is(errNilEcdheKey());
    if (!retry || attempt >= kMaxAttempts) co_return sealed.error();
  }

  auto hs = co_await a.conn->Handshake(ctx);
  if (!hs) co_return hs.error();
  log::Debugln("REALITY Authentication: {}, AEAD: {}", a.verifier->verified, "EVP_aes_256_gcm");
  // The certificate callback has run by the time Handshake returns, so the flag is final here.
  if (a.verifier->verified) co_return a.conn;

  // The spawned task takes its own copy of the connection pointer and closes the session when
  // done; the caller receives just the error.
  Spawn(realityClientFallback(a.conn, serverName, fp), "reality fallback");
  co_return ErrRealityAuthFailed();
}

// ---- the fallback: one HTTP/2 GET, written directly on the TLS session ----

namespace {

constexpr uint8_t kFrameData = 0, kFrameHeaders = 1, kFrameRstStream = 3, kFrameSettings = 4, kFramePing = 6,
                  kFrameGoAway = 7;
// Both are bit 0: it means END_STREAM on HEADERS and DATA, and ACK on SETTINGS and PING, so the
// frame type must be tested first.
constexpr uint8_t kFlagEndStream = 1, kFlagAck = 1;
constexpr size_t kMaxFrame = 16384;  // SETTINGS_MAX_FRAME_SIZE left at its default
// Counts frames of every type, including those that are skipped.
constexpr int kMaxFrames = 64;       // a server that only chatters is left

// Writes the 9-byte header: 24-bit length, type, flags, 32-bit stream id, all big-endian. The
// length excludes the header itself, so four settings of 6 bytes give 00 00 18.
void PutFrameHeader(std::vector<uint8_t>& out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(type);
  out.push_back(flags);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(stream >> (8 * i)));
}

// HPACK integer with an n-bit prefix whose high bits are `first`.
void PutHpackInt(std::vector<uint8_t>& out, uint8_t first, int prefixBits, size_t value) {
  // A value below max fits in the prefix. Otherwise the prefix is all ones and the rest follows in
  // 7-bit groups, lowest first, with the high bit set on all but the last. Index 58 with 4 bits
  // gives 0f 2b (58 - 15 = 43); length 300 with 7 bits gives 7f ad 01 (300 - 127 = 173 = 45 +
  // 128).
  const size_t max = (size_t{1} << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<uint8_t>(first | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value /= 128;
  }
  // Written even when the remainder is 0: a value equal to max needs a closing zero byte.
  out.push_back(static_cast<uint8_t>(value));
}

// Literal header field without indexing, name from the static table, raw
// (not Huffman) value.
void PutHpackLiteral(std::vector<uint8_t>& out, size_t nameIndex, std::string_view value) {
  PutHpackInt(out, 0x00, 4, nameIndex);
  PutHpackInt(out, 0x00, 7, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Puts the preface, SETTINGS, WINDOW_UPDATE and HEADERS into one buffer for a single write,
// without waiting for the server's SETTINGS.
std::vector<uint8_t> FallbackRequest(std::string_view host, std::string_view userAgent, size_t padding) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> out(kPreface.begin(), kPreface.end());
  out.reserve(256 + host.size() + userAgent.size() + padding);
  // SETTINGS: header table 65536, no push, initial window 6 MiB, header list 256 KiB.
  const std::pair<uint16_t, uint32_t> settings[] = {{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}};
  PutFrameHeader(out, 6 * std::size(settings), kFrameSettings, 0, 0);
  for (auto [id, value] : settings) {
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(id));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  PutFrameHeader(out, 4, 8 /* WINDOW_UPDATE */, 0, 0);
  // Added to the protocol's initial 65535, this raises the connection window to 15728640 bytes, 15
  // MiB. Stream 0 in the frame header makes it apply to the whole connection.
  const uint32_t increment = 15663105;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(increment >> (8 * i)));

  // Built apart because the frame header needs its length. The pseudo-headers must come before
  // user-agent and cookie, and the block must fit in one frame, since END_HEADERS is set and no
  // continuation follows.
  std::vector<uint8_t> block;
  block.push_back(0x82);  // :method GET
  PutHpackLiteral(block, 1, host);  // :authority
  block.push_back(0x87);  // :scheme https
  block.push_back(0x84);  // :path /
  PutHpackLiteral(block, 58, userAgent);  // user-agent
  PutHpackLiteral(block, 32, "padding=" + std::string(padding, '0'));  // cookie
  PutFrameHeader(out, block.size(), kFrameHeaders, kFlagEndStream | 4 /* END_HEADERS */, 1);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Loops because one Read may return fewer bytes than asked. An empty span returns at once, which
// suits frames without a payload.
awaitable<Status> ReadFull(utls::UConn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Status{};
}

// Sends the request and waits for the response headers (or the stream's
// end); true when the stream ended, so that no reset is needed.
awaitable<Result<bool>> FallbackExchange(utls::UConnPtr c, std::string host, std::string userAgent) {
  // Varies the size of the request: the cookie value is 38 to 69 bytes long with its "padding="
  // prefix.
  const size_t padding = static_cast<size_t>(RandomIn(30, 61));
  auto req = FallbackRequest(host, userAgent, padding);
  auto w = co_await c->Write(req);
  if (!w) co_return w.error();
  std::vector<uint8_t> payload;
  for (int frames = 0; frames < kMaxFrames; ++frames) {
    uint8_t h[9];
    auto r = co_await ReadFull(*c, h);
    if (!r) co_return r.error();
    const size_t length = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
    const uint8_t type = h[3], flags = h[4];
    // The top bit of the stream id is reserved and must be ignored on receipt.
    const uint32_t stream = (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
    // Checked before the resize, so a peer's length field cannot ask for more than 16384 bytes.
    if (length > kMaxFrame) co_return Error::New("http2: frame too large");
    payload.resize(length);
    // The payload is read even for ignored frame types; otherwise the next 9 bytes would not be a
    // frame header.
    r = co_await ReadFull(*c, payload);
    if (!r) co_return r.error();
    if (type == kFrameSettings && !(flags & kFlagAck)) {
      std::vector<uint8_t> ack;
      PutFrameHeader(ack, 0, kFrameSettings, kFlagAck, 0);
      auto a = co_await c->Write(ack);
      if (!a) co_return a.error();
    } else if (type == kFramePing && !(flags & kFlagAck) && length == 8) {
      // A PING answer must carry the same 8 bytes back.
      std::vector<uint8_t> pong;
      PutFrameHeader(pong, 8, kFramePing, kFlagAck, 0);
      pong.insert(pong.end(), payload.begin(), payload.end());
      auto a = co_await c->Write(pong);
      if (!a) co_return a.error();
    } else if (type == kFrameGoAway) {
      // Reported as ended, so the caller sends no reset on a connection the server is shutting
      // down.
      co_return true;
    } else if (stream == 1 && type == kFrameRstStream) {
      co_return true;
    } else if (stream == 1 && (type == kFrameHeaders || type == kFrameData)) {
      // The response has begun: the request has been answered.
      co_return (flags & kFlagEndStream) != 0;
    }
  }
  co_return Error::New("http2: no response");
}

}  // namespace

// Runs detached from the caller, hence the parameters by value. An exchange that fails skips the
// pause and the reset and goes straight to closing.
awaitable<void> realityClientFallback(utls::UConnPtr conn, std::string serverName, utls::HelloFingerprint fp) {
  const auto hooks = Hooks();
  // The server behind the name may never answer: the whole fallback is
  // bounded, and ending the bound closes the connection under any pending I/O.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), hooks.FallbackDeadline);
  ctx->OnDone([conn] { conn->Close(); });
  // The context and the connection share one deadline, which also caps the pause below.
  const TimePoint deadline = *ctx->Deadline();
  (void)conn->SetDeadline(deadline);

  auto done = co_await FallbackExchange(conn, serverName, fp.Client);
  if (done) {
    // Pauses for 5 to 14 units before closing, cut to what is left: a draw of 9 units with 4
    // remaining sleeps for 4.
    const auto linger = hooks.LingerUnit * RandomIn(5, 14);
    const auto left = deadline - Clock::now();
    if (left > Clock::duration::zero()) co_await Sleep(std::min<Clock::duration>(linger, left));
    // The deadline may have closed the connection during the pause, so the context is checked
    // again before writing.
    if (!*done && !ctx->Done()) {
      // Closing the body of an unfinished response cancels its stream.
      std::vector<uint8_t> rst;
      // The payload is a 4-byte big-endian error code, here 00 00 00 08.
      PutFrameHeader(rst, 4, kFrameRstStream, 0, 1);
      for (int i = 0; i < 3; ++i) rst.push_back(0);
      rst.push_back(8);  // CANCEL
      (void)co_await conn->Write(rst);
    }
  }
  cancel(Error());  // closes the connection
  conn->Close();
  // Called last, when the connection is already closed, on success and failure alike.
  if (hooks.OnFallbackDone) hooks.OnFallbackDone();
}

}  // namespace krav::component::tls
