/*
 * Sorts each incoming stream by its first handshake message, then either serves it or splices it
 * to another host. Build decodes the configured key, names, short ids and limits once; Handshake
 * gathers the message and has Authenticate open the token in its session id. An accepted client
 * goes to Accept13 with a certificate made for that stream alone. A refused one has the bytes read
 * so far replayed to the target, after which copyLimited runs once per direction. Those two copies
 * share the streams and a done flag, while each keeps its own Bucket.
 */
#include "listener/reality/reality.hpp"

#include "common/log/log.hpp"
#include "component/ntp/ntp.hpp"
#include "component/tls/client.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/server_conn.hpp"
#include "component/utls/keyschedule.hpp"
#include "listener/inner/inner.hpp"
#include "net/conn/io.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace krav::listener::reality {

namespace tls = component::tls;

namespace {

// Size of each direction's buffer and the upper bound of Bucket::Chunk, so a read of Chunk bytes
// fits the buffer.
constexpr size_t kRelayChunk = 16384;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects sealed to be 16 bytes of ciphertext followed by a 16-byte tag, with a 32-byte key and a
// 12-byte nonce; Authenticate ensures these sizes. plain is written before the tag is verified, so
// its content counts only when the result is true.
bool openGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
             std::span<const uint8_t> aad, std::array<uint8_t, 16>& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + 16, 16);
  // The chain fixes the order GCM needs: nonce length before key and nonce, additional data before
  // ciphertext, and the tag before the final call that checks it.
  return c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
         EVP_DecryptUpdate(c.get(), plain.data(), &n, sealed.data(), 16) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(c.get(), plain.data() + n, &n) == 1;
}

// The proof: a self-signed Ed25519 leaf whose signature bytes are
// HMAC-SHA512(authKey, its public key).
Result<component::utls::ServerConfig13> proofCertificate(std::span<const uint8_t> authKey) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return Error::New("reality: key generation failed");
  component::utls::ServerConfig13 out;
  out.Key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  // Ed25519 takes no separate digest, hence the null. Signing comes before encoding because it
  // creates the 64-byte field that the MAC overwrites below.
  if (X509_sign(x.get(), key, nullptr) <= 0) return Error::New("reality: signing failed");
  uint8_t pub[32];
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  uint8_t mac[64];
  unsigned macLen = 0;
  HMAC(EVP_sha512(), authKey.data(), int(authKey.size()), pub, n, mac, &macLen);
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 64) return Error::New("reality: encoding failed");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a copy of the buffer's start.
  uint8_t* w = der.data();
  i2d_X509(x.get(), &w);
  // The Ed25519 signature ends the encoding.
  std::memcpy(der.data() + der.size() - 64, mac, 64);
  out.Chain.push_back(std::move(der));
  return out;
}

// Holds one direction to its limit: free up to AfterBytes, then
// BytesPerSec with bursts up to BurstBytesPerSec.
class Bucket {
 public:
  // Without a burst the limited part starts with nothing in hand.
  explicit Bucket(Limit l) : l_(l), tokens_(double(l.BurstBytesPerSec)) {}
  // In the limited part a chunk is an eighth of a second's bytes, which keeps single waits short:
  // 80000 bytes per second gives chunks of 10000. The lower clamp keeps a rate under 8 from asking
  // for a zero-length read.
  size_t Chunk() const {
    if (l_.BytesPerSec == 0 || seen_ < l_.AfterBytes) return kRelayChunk;
    return size_t(std::clamp<uint64_t>(l_.BytesPerSec / 8, 1, kRelayChunk));
  }
  // The wait before n more bytes may go.
  Clock::duration Take(size_t n) {
    uint64_t before = seen_;
    seen_ += n;
    if (l_.BytesPerSec == 0 || seen_ <= l_.AfterBytes) return {};
    // Only the part past the free allowance is charged: with AfterBytes 1000, 900 seen and n 300,
    // seen_ becomes 1200 and 200 bytes are limited.
    size_t limited = before >= l_.AfterBytes ? n : size_t(seen_ - l_.AfterBytes);
    auto now = Clock::now();
    // The clock starts with the first limited bytes, so time spent in the free part earns no
    // tokens.
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    // The cap is at least one chunk, so elapsed time can still pay for a whole read when no burst
    // is set.
    double cap = double(std::max<uint64_t>(l_.BurstBytesPerSec, Chunk()));
    tokens_ = std::min(cap, tokens_ + std::chrono::duration<double>(now - last_).count() * double(l_.BytesPerSec));
    last_ = now;
    // The balance may go negative, and the debt becomes the wait: 500 short at 1000 bytes per
    // second is half a second. The next call credits the time slept, which pays the debt off.
    tokens_ -= double(limited);
    if (tokens_ >= 0) return {};
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / double(l_.BytesPerSec)));
  }

 private:
  Limit l_;
  uint64_t seen_ = 0;
  double tokens_;
  bool started_ = false;
  Clock::time_point last_{};
};

// Runs until a read or write fails or the other direction has set done. Whichever copy stops first
// closes both streams. The streams and the flag are held by shared pointers because the spawned
// copy may outlive Handshake.
awaitable<void> copyLimited(StreamConnPtr from, StreamConnPtr to, Limit limit, std::shared_ptr<std::atomic<bool>> done) {
  Bucket bucket(limit);
  std::vector<uint8_t> b(kRelayChunk);
  while (!done->load()) {
    auto n = co_await from->Read(std::span<uint8_t>(b.data(), bucket.Chunk()));
    // Zero bytes without an error is not the end of the stream here; only an error ends the copy.
    if (!n.ok() || *n == 0) {
      if (!n.ok()) break;
      continue;
    }
    // Waiting between the read and the write also delays the next read, so at most one chunk is
    // held back in this buffer.
    auto wait = bucket.Take(*n);
    if (wait > Clock::duration::zero()) co_await Sleep(wait);
    auto w = co_await to->Write(std::span<const uint8_t>(b.data(), *n));
    if (!w.ok()) break;
  }
  done->store(true);
  (void)from->Close();
  (void)to->Close();
}

}  // namespace

Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return Error::New("illegal base64 data at input byte " + std::to_string(i));
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops higher bits that were already emitted; acc is unsigned, so old bits may
      // shift out of it harmlessly.
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // One leftover character cannot end a text; the rest of its bits must be 0.
  if (s.size() % 4 == 1) return Error::New("illegal base64 data at input byte " + std::to_string(s.size() - 1));
  // Two trailing characters leave 4 spare bits and three leave 2. Requiring zeros there gives each
  // byte string a single accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return Error::New("illegal base64 data at input byte " + std::to_string(s.size() - 1));
  return out;
}

Builder::~Builder() = default;

Result<BuilderPtr> Build(const config::RealityConfig& c, TunnelPtr tunnel) {
  BuilderPtr b(new Builder());
  b->Now = [] { return component::ntp::Now(); };
  b->dest_ = c.Dest;
  b->proxy_ = c.Proxy;
  b->tunnel_ = std::move(tunnel);
  for (const auto& n : c.ServerNames) b->serverNames_.insert(n);
  auto key = DecodeRawURLBase64(c.PrivateKey);
  if (!key.ok()) return wrapf(key.error(), "decode private key: {}", key.error());
  if (key->size() != 32) return Error::New("invalid private key");
  std::memcpy(b->privateKey_.data(), key->data(), 32);
  // The configured number counts microseconds: 5000000 becomes 5 seconds.
  b->maxTimeDiff_ = std::chrono::nanoseconds(int64_t(c.MaxTimeDifference) * 1000);
  for (size_t i = 0; i < c.ShortID.size(); ++i) {
    const std::string& s = c.ShortID[i];
    // Integer division lets 17 characters pass this test; the odd-length check below then refuses
    // them.
    if (s.size() / 2 > 8) return errorf("invalid short_id[{}]: {}", i, s);
    std::array<uint8_t, 8> id{};
    std::string why;
    if (s.size() % 2 == 1) why = "encoding/hex: odd length hex string";
    for (size_t k = 0; why.empty() && k < s.size(); ++k) {
      if (hexValue(s[k]) < 0) why = fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", unsigned(uint8_t(s[k])), s[k]);
    }
    if (!why.empty()) return errorf("decode short_id[{}] '{}': {}", i, s, why);
    // Digits fill the id from the left and the rest stays zero, so "ab" is stored as 0xab followed
    // by seven zero bytes, and must match the token in that form.
    for (size_t k = 0; k + 1 < s.size(); k += 2) id[k / 2] = uint8_t(hexValue(s[k]) << 4 | hexValue(s[k + 1]));
    b->shortIDs_.insert(id);
  }
  b->upload_ = {c.LimitFallbackUpload.AfterBytes, c.LimitFallbackUpload.BytesPerSec,
                c.LimitFallbackUpload.BurstBytesPerSec};
  b->download_ = {c.LimitFallbackDownload.AfterBytes, c.LimitFallbackDownload.BytesPerSec,
                  c.LimitFallbackDownload.BurstBytesPerSec};
  return b;
}

// The verdict starts as refused and each failed check returns it unchanged, so the caller cannot
// tell which check failed. The key agreement runs only after the size and name checks.
Builder::Verdict Builder::Authenticate(const ClientHello& hello, std::span<const uint8_t> message) const {
  Verdict v;
  // These sizes are what later steps rely on: 32 bytes split into ciphertext and tag for openGCM,
  // and a session id range that lies inside the message.
  if (!hello.x25519 || hello.sessionID.size() != 32 || message.size() < hello.sessionIDOffset + 32) return v;
  if (!serverNames_.contains(hello.serverName)) return v;
  auto secret = tls::X25519SharedSecret(privateKey_, *hello.x25519);
  if (!secret.ok()) return v;
  std::span<const uint8_t> random(hello.random);
  static constexpr std::string_view kInfo = "REALITY";
  // The client's random serves twice: its first 20 bytes salt the key derivation and its last 12
  // are the GCM nonce.
  auto prk = component::utls::HkdfExtract(component::utls::Hash::SHA256, random.first(20),
                                          std::span<const uint8_t>(secret->data(), secret->size()));
  auto authKey = component::utls::HkdfExpand(
      component::utls::Hash::SHA256, prk,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()), 32);
  if (authKey.size() != 32) return v;
  std::vector<uint8_t> aad(message.begin(), message.end());
  // The token cannot cover itself, so its place is zeroed in a copy of the message. Every other
  // byte is authenticated, and a change to any of them makes the opening fail.
  std::fill(aad.begin() + hello.sessionIDOffset, aad.begin() + hello.sessionIDOffset + 32, 0);
  std::array<uint8_t, 16> token{};
  if (!openGCM(authKey, random.subspan(20, 12), hello.sessionID, aad, token)) return v;
  std::array<uint8_t, 8> shortID;
  std::memcpy(shortID.data(), token.data() + 8, 8);
  if (!shortIDs_.contains(shortID)) return v;
  if (maxTimeDiff_.count() > 0) {
    // Bytes 4 to 7 of the token are the client's Unix seconds, big-endian; bytes 8 to 15 are the
    // short id compared above.
    uint32_t unix = uint32_t(token[4]) << 24 | uint32_t(token[5]) << 16 | uint32_t(token[6]) << 8 | token[7];
    auto client = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
    auto diff = Now() - client;
    // A clock ahead counts like one behind. With a limit of 60 seconds, a difference of exactly 60
    // passes and 61 is refused.
    if (diff < decltype(diff)::zero()) diff = -diff;
    if (diff > maxTimeDiff_) return v;
  }
  v.ok = true;
  v.authKey.assign(authKey.begin(), authKey.end());
  return v;
}

awaitable<Result<StreamConnPtr>> Builder::Handshake(StreamConnPtr raw, const std::vector<std::string>& alpn,
                                                    std::function<void()> onRelay) const {
  std::vector<uint8_t> read;
  std::optional<HelloGather> gathered;
  std::vector<uint8_t> buf(4096);
  // Each pass gathers again from the first byte. A gathering error leaves gathered empty, which
  // leads to the relay, whereas a failed read ends the handshake before any target is dialled.
  for (;;) {
    auto g = GatherClientHello(read);
    if (!g.ok()) break;
    if (g->need == 0) {
      gathered = std::move(*g);
      break;
    }
    auto n = co_await raw->Read(buf);
    if (!n.ok()) co_return n.error();
    read.insert(read.end(), buf.begin(), buf.begin() + *n);
  }
  Verdict v;
  if (gathered) {
    if (auto hello = ParseClientHello(gathered->message); hello.ok()) v = Authenticate(*hello, gathered->message);
  }
  if (v.ok) {
    // Our own TLS 1.3 server: it signs with the Ed25519 proof whatever the
    // hello's signature_algorithms say (browser shapes list no Ed25519).
    auto cfg = proofCertificate(v.authKey);
    if (!cfg.ok()) co_return cfg.error();
    cfg->NextProtos = alpn;
    // A read may run past the hello: with 900 bytes read and 600 used, the last 300 must go to
    // Accept13 or the stream would lose them.
    std::vector<uint8_t> rest(read.begin() + static_cast<std::ptrdiff_t>(gathered->used), read.end());
    auto op = component::utls::Accept13(raw, std::move(gathered->message), std::move(rest), std::move(*cfg));
    auto accepted = co_await std::move(op);
    if (!accepted.ok()) co_return accepted.error();
    co_return StreamConnPtr(*accepted);
  }
  // Everybody else meets the target, byte for byte.
  auto target = inner::HandleTcp(tunnel_, dest_, proxy_);
  if (!target.ok()) co_return target.error();
  StreamConnPtr to = *target;
  // The target must get these bytes before the copies start, or the client's data would arrive out
  // of order. They bypass the upload Bucket and do not count towards AfterBytes.
  if (auto w = co_await to->Write(read); !w.ok()) {
    (void)to->Close();
    co_return w.error();
  }
  if (onRelay) onRelay();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Spawn(copyLimited(raw, to, upload_, done), "reality fallback upload");
  // Awaiting one direction keeps Handshake from returning until the download copy has ended and
  // closed both streams.
  co_await copyLimited(to, raw, download_, done);
  // Even a relay that ran normally ends in an error, so the caller never takes the stream for an
  // authenticated one.
  co_return Error::New("reality: relayed to the target");
}

}  // namespace krav::listener::reality
