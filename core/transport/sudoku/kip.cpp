/*
 * Packs and unpacks the hello payloads, frames them as messages, and derives the keys around them.
 * A client hello goes through newKIPClientHello, EncodePayload and WriteKIPMessage; the receiving
 * side runs ReadKIPMessage and the matching decoder, then can check freshness and settle the
 * table. Payloads use fixed offsets and big-endian integers, so an encoder and its decoder must
 * change together. The pre-shared bases need only the seed and can exist before any message, while
 * the session bases also need the X25519 secret and a nonce.
 */
#include "transport/sudoku/kip.hpp"

#include "net/conn/io.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/record.hpp"
#include "transport/sudoku/text.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krav::transport::sudoku {
namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 0x80 or more would shift into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}
std::array<uint8_t, 32> sha256(std::string_view s) {
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// HKDF-SHA-256 by EVP_KDF: expand-only (prk given) or extract-and-expand.
bool hkdf(bool extract, std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
          std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once and the later
  // returns need not free it.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // Expand-only takes key as a finished pseudorandom key, so the salt is passed only in the other
  // mode.
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // A writable array, since the parameter constructor takes a non-const char*; the length 0 passed
  // with it means that OpenSSL measures the string.
  char digest[] = "SHA256";
  // Six slots cover the longest case: digest, mode, key, salt, info and the end mark. The entries
  // point at the caller's buffers and these locals, which must outlive the derive call.
  OSSL_PARAM params[6];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (extract)
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

const Error& errShortWrite() { return ErrShortWrite(); }

}  // namespace

const Error& ErrKIP() {
  static const Error* e = new Error(Error::New("kip protocol error"));
  return *e;
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  // Stamp at 0, user hash at 8, nonce at 16, public key at 32, features at 64: 68 bytes. A table
  // hint at 68 makes it 72, and only the length tells the reader that it is there.
  std::vector<uint8_t> b(HasTableHint ? 72 : 68);
  // Shifting the unsigned form keeps the exact bits, so a negative stamp also survives encoding
  // and decoding.
  uint64_t ts = uint64_t(Timestamp);
  put32(b.data(), uint32_t(ts >> 32));
  put32(b.data() + 4, uint32_t(ts));
  std::memcpy(b.data() + 8, UserHash.data(), 8);
  std::memcpy(b.data() + 16, Nonce.data(), 16);
  std::memcpy(b.data() + 32, ClientPub.data(), 32);
  put32(b.data() + 64, Features);
  if (HasTableHint) put32(b.data() + 68, TableHint);
  return b;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  // Nonce 16, public key 32 and features 4 add up to 52, the one length the decoder accepts.
  std::vector<uint8_t> b(52);
  std::memcpy(b.data(), Nonce.data(), 16);
  std::memcpy(b.data() + 16, ServerPub.data(), 32);
  put32(b.data() + 48, SelectedFeats);
  return b;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b) {
  // This check covers each fixed field read below, so they need no further bounds tests.
  if (b.size() < 68) return wrapf(ErrKIP(), "{}: client hello too short", ErrKIP());
  KIPClientHello h;
  h.Timestamp = int64_t(uint64_t(get32(b.data())) << 32 | get32(b.data() + 4));
  std::memcpy(h.UserHash.data(), b.data() + 8, 8);
  std::memcpy(h.Nonce.data(), b.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), b.data() + 32, 32);
  h.Features = get32(b.data() + 64);
  // Lengths 69 to 71 count as having no hint, and bytes after 72 are ignored, unlike the exact
  // length required of a server hello.
  if (b.size() >= 72) {
    h.TableHint = get32(b.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b) {
  if (b.size() != 52) return wrapf(ErrKIP(), "{}: server hello bad len: {}", ErrKIP(), b.size());
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), b.data(), 16);
  std::memcpy(h.ServerPub.data(), b.data() + 16, 32);
  h.SelectedFeats = get32(b.data() + 48);
  return h;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KIPClientHello newKIPClientHello(const KIPUserHash& user, const KIPNonce& nonce, const PubKey& pub,
                                 uint32_t feats, uint32_t hint, bool hasHint) {
  KIPClientHello h;
  // The stamp is taken here, so the hello should be sent soon after it is built: checkHelloFresh
  // measures its age against the receiver's clock.
  h.Timestamp = unixNow();
  h.UserHash = user;
  h.Nonce = nonce;
  h.ClientPub = pub;
  h.Features = feats;
  h.TableHint = hasHint ? hint : 0;
  h.HasTableHint = hasHint;
  return h;
}

// The spans only borrow their bytes, so the caller must keep the buffers alive until this
// coroutine ends.
awaitable<Status> writeAllChunks(StreamConn& w, std::vector<std::span<const uint8_t>> chunks) {
  for (auto c : chunks) {
    while (!c.empty()) {
      auto n = co_await w.Write(c);
      if (!n.ok()) co_return n.error();
      // A write that reports no progress and no error would otherwise loop forever.
      if (*n == 0) co_return errShortWrite();
      // The min keeps subspan within bounds should a writer report more than it was given.
      c = c.subspan(std::min(*n, c.size()));
    }
  }
  co_return Status();
}

awaitable<Status> WriteKIPMessage(StreamConn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) co_return wrapf(ErrKIP(), "{}: nil writer", ErrKIP());
  // The length field has two bytes, so 65535 is the largest size it can state.
  if (payload.size() > 65535) co_return wrapf(ErrKIP(), "{}: payload too large: {}", ErrKIP(), payload.size());
  // One write: header and payload go out as one record.
  std::vector<uint8_t> msg(kKIPHeader + payload.size());
  msg[0] = 'k', msg[1] = 'i', msg[2] = 'p', msg[3] = type;
  // High byte first: a payload of 300 bytes is written as 1, 44, since 1 * 256 + 44 = 300.
  msg[4] = uint8_t(payload.size() >> 8), msg[5] = uint8_t(payload.size());
  if (!payload.empty()) std::memcpy(msg.data() + kKIPHeader, payload.data(), payload.size());
  co_return co_await writeFull(*w, msg);
}

awaitable<Result<KIPMessage>> ReadKIPMessage(StreamConn* r) {
  if (!r) co_return wrapf(ErrKIP(), "{}: nil reader", ErrKIP());
  uint8_t h[kKIPHeader];
  // An error here is passed on unchanged, so a stream that ends between messages can be told from
  // one cut inside a payload.
  if (auto st = co_await net::ReadFull(*r, h); !st.ok()) co_return st.error();
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') co_return wrapf(ErrKIP(), "{}: bad magic", ErrKIP());
  KIPMessage m;
  m.Type = h[3];
  // Two length bytes cap this allocation at 65535 before any payload has arrived. The type is
  // stored unchecked, for the caller to judge.
  m.Payload.resize(size_t(h[4]) << 8 | h[5]);
  if (!m.Payload.empty()) {
    auto st = co_await net::ReadFull(*r, m.Payload);
    // A payload cut short is a part of the message: never a clean end.
    if (!st.ok()) co_return st.error().Is(ErrEof()) && !st.error().Is(net::ErrUnexpectedEof())
                                ? Error(net::ErrUnexpectedEof())
                                : st.error();
  }
  co_return m;
}

// Keeps the first 8 bytes of a SHA-256. A key that decodeHex accepts is hashed as its decoded
// bytes, any other as its trimmed text, and a blank key gives the all-zero hash. Both ends must
// follow the same rule to name the same user.
KIPUserHash kipUserHashFromKey(std::string_view key) {
  KIPUserHash out{};
  std::string_view k = trimSpace(key);
  if (k.empty()) return out;
  std::array<uint8_t, 32> d;
  if (auto raw = decodeHex(k); raw && !raw->empty())
    d = sha256(std::span<const uint8_t>(*raw));
  else
    d = sha256(k);
  std::memcpy(out.data(), d.data(), 8);
  return out;
}

std::string userHashHex(const KIPUserHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The high half goes first and leading zeros stay, so 0x0f becomes "0f" and the string has two
  // digits per byte.
  for (uint8_t b : h) s.push_back(digits[b >> 4]), s.push_back(digits[b & 15]);
  return s;
}

Status checkHelloFresh(int64_t timestamp, int64_t nowUnix) {
  // In unsigned arithmetic, so an extreme stamp cannot overflow.
  uint64_t d = nowUnix >= timestamp ? uint64_t(nowUnix) - uint64_t(timestamp) : uint64_t(timestamp) - uint64_t(nowUnix);
  // Skew counts in both directions, and a difference of exactly kHelloMaxSkew still passes. A
  // repeat inside that window looks fresh here; catching it takes a record of nonces.
  if (d > uint64_t(kHelloMaxSkew)) return errorf("time skew/replay");
  return Status();
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello) {
  if (!probed) return errorf("nil selected table");
  // Without a hint, or with one that agrees, the table found by probing stands and the candidates
  // are not consulted.
  if (!hello.HasTableHint || hello.TableHint == probed->hint()) return probed;
  if (candidates.empty()) return errorf("no table candidates");
  for (const auto& t : candidates) {
    if (!t || t->hint() != hello.TableHint) continue;
    // A different table is accepted only when IsASCII is set on both. The first candidate with the
    // hinted value decides: if it does not fit, the search ends with an error.
    if (t == probed || (t->IsASCII && probed->IsASCII)) return t;
    return errorf("table hint {} mismatches probed uplink table", hello.TableHint);
  }
  return errorf("unknown table hint: {}", hello.TableHint);
}

DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
  auto prk = sha256(seed);
  DirectionalBases out{std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
  // The hash of the seed serves directly as the pseudorandom key, and the two labels give each
  // direction its own base. The same seed gives the same pair on both ends.
  if (!hkdf(false, prk, {}, "sudoku-psk-c2s", out.c2s) || !hkdf(false, prk, {}, "sudoku-psk-s2c", out.s2c)) {
    std::fputs("sudoku: hkdf expand failed\n", stderr);
    // The return type has no room for an error, and going on would mean using zero-filled keys.
    std::abort();
  }
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> secret,
                                                       std::span<const uint8_t> nonce) {
  // With the seed as salt and the exchange secret as key material, the result depends on both.
  auto salt = sha256(seed);
  std::vector<uint8_t> ikm(secret.begin(), secret.end());
  // Secret first, then nonce: both ends must join them in this order or their session keys will
  // differ.
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  DirectionalBases out{std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
  bool c2s = hkdf(true, ikm, salt, "sudoku-session-c2s", out.c2s);
  bool s2c = c2s && hkdf(true, ikm, salt, "sudoku-session-s2c", out.s2c);
  // Placed before the error checks so that the failing returns pass through it too.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  // c2s is tested first because s2c is also false when it was skipped after a c2s failure.
  if (!c2s) return wrapf(Error::New("hkdf failed"), "hkdf expand c2s: hkdf failed");
  if (!s2c) return wrapf(Error::New("hkdf failed"), "hkdf expand s2c: hkdf failed");
  return out;
}

Result<X25519Key> generateX25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!k) return errorf("x25519 keygen failed");
  X25519Key out;
  // Ownership passes to out right away, so the error return below releases the key as well.
  out.priv.reset(k, EVP_PKEY_free);
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  size_t len = out.pub.size();
  if (EVP_PKEY_get_raw_public_key(k, out.pub.data(), &len) != 1 || len != 32)
    return errorf("x25519 public key failed");
  return out;
}

Result<std::array<uint8_t, 32>> x25519SharedSecret(const EVP_PKEY* priv, std::span<const uint8_t> peerPub) {
  if (!priv) return errorf("nil priv");
  // The OpenSSL call below is told 32 whatever the span holds, so a shorter key would be read past
  // its end.
  if (peerPub.size() != 32) {
    Error cause = errorf("crypto/ecdh: invalid public key");
    return wrapf(cause, "parse peer pub: {}", cause);
  }
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), 32);
  std::array<uint8_t, 32> out{};
  Error cause;
  if (!peer) {
    cause = errorf("crypto/ecdh: invalid public key");
    return wrapf(cause, "parse peer pub: {}", cause);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(priv), nullptr);
  size_t len = out.size();
  // OpenSSL refuses the all-zero result of a low-order peer key here.
  if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &len) != 1 || len != 32)
    cause = errorf("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  // Both free functions accept null, so this one clean-up also serves a context that could not be
  // made. The error is returned only after it.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (cause) return wrapf(cause, "ecdh: {}", cause);
  return out;
}

}  // namespace krav::transport::sudoku
