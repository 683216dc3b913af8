/*
 * Turns payloads into TLS records and back. RecordCipher::New checks the key sizes against a
 * suite; Seal and Open then handle AEAD records themselves and pass suites with a MAC length on to
 * sealCBC and openCBC. The counter seq_ enters the nonce or the authenticated header and moves on
 * once a record is encrypted or authenticated, so records must be opened in the order the peer
 * sealed them, and one object serves one direction. ParseRecordHeader and PlainRecords deal with
 * unencrypted framing, and the alert functions turn a peer's alert byte into an error.
 */
#include "component/utls/record.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace krav::component::utls {

namespace {

// The two numbers after the first flag are the key and IV lengths. An IV length of 12 selects the
// XOR nonce and 4 the salt with an explicit nonce. A last number, where given, is the MAC length
// and sends the suite down the CBC path, so a wrong entry changes the record format and not just a
// size.
constexpr CipherSuite kSuites[] = {
    {TLS_AES_128_GCM_SHA256, true, 16, 12, false, Hash::SHA256, false},
    {TLS_AES_256_GCM_SHA384, true, 32, 12, false, Hash::SHA384, false},
    {TLS_CHACHA20_POLY1305_SHA256, true, 32, 12, true, Hash::SHA256, false},
    {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, false, 16, 4, false, Hash::SHA256, true},
    {TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, false, 16, 4, false, Hash::SHA256, false},
    {TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, false, 32, 4, false, Hash::SHA384, true},
    {TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, false, 32, 4, false, Hash::SHA384, false},
    {TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, false, 32, 12, true, Hash::SHA256, false},
    {TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, false, 32, 12, true, Hash::SHA256, true},
    // The PRF of TLS 1.2 is SHA-256 for all of these.
    {TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, false, 16, 0, false, Hash::SHA256, true, 20},
    {TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, false, 32, 0, false, Hash::SHA256, true, 20},
    {TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, false, 16, 0, false, Hash::SHA256, false, 20},
    {TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, false, 32, 0, false, Hash::SHA256, false, 20},
    {TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256, false, 16, 0, false, Hash::SHA256, true, 32},
    {TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, false, 16, 0, false, Hash::SHA256, false, 32},
};

constexpr size_t kTagSize = 16;
constexpr size_t kExplicitNonceSize = 8;

// Serves the AEAD suites; the CBC functions pick their cipher themselves. ChaCha is tested first
// because its key is 32 bytes too and would otherwise be taken for AES-256.
const EVP_CIPHER* SuiteCipher(const CipherSuite& s) {
  if (s.ChaCha) return EVP_chacha20_poly1305();
  return s.KeyLen == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

void AppendBE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes big-endian, as TLS wants the sequence number in nonces and MAC input.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// ---- CBC with HMAC ----
//
// The receiver must not leak the padding length through its timing: the
// padding is checked with masks over the last 256 bytes, the MAC is
// computed over every possible length with the right state picked by mask
// (the hash compression function is here for that), and all failures are
// one error after the same work.

constexpr size_t kBlock = 16;
// 8 + 1 + 2 + 2 bytes.
constexpr size_t kMacHeaderSize = 13;  // seq || type || version || length
constexpr size_t kMaxMac = 32;

// Masks: all ones when true, zero otherwise. Operands stay far below 2^63.
inline uint64_t MaskLt(uint64_t a, uint64_t b) { return 0 - ((a - b) >> 63); }
// For equal operands x is 0, x - 1 wraps to all ones and the top bit survives, giving all ones.
// For x = 1, x - 1 is 0 and so is the mask. For a larger x, x - 1 has the top bit set only if x
// has it too, and ~x then clears it.
inline uint64_t MaskEq(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  return 0 - (((x - 1) & ~x) >> 63);
}

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Folds one 64-byte block into the state h in place. It touches the first five words only, though
// callers hold eight, so that both hashes fit one function pointer type. Padding and the length
// field are left to the caller.
void Sha1Block(uint32_t* h, const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// SHA-256's constants are the first 32 bits of the fractional parts of the
// cube roots (rounds) and square roots (initial state) of the first primes.
constexpr uint32_t FracRoot(uint32_t prime, int power) {
  // Finds the root in fixed point: the largest lo with lo^power <= prime * 2^(32 * power), which
  // is the root times 2^32 rounded down. For the square root of 2, 1.41421..., lo is 0x16A09E667.
  const unsigned __int128 target = static_cast<unsigned __int128>(prime) << (32 * power);
  // 2^37 stands for a root of 32, far above what the primes used here need. Its cube is 2^111, so
  // v cannot overflow 128 bits.
  uint64_t lo = 0, hi = uint64_t{1} << 37;
  while (hi - lo > 1) {
    uint64_t mid = (lo + hi) / 2;
    unsigned __int128 v = 1;
    for (int i = 0; i < power; ++i) v *= mid;
    if (v <= target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The cast drops the integer part above bit 31, so 0x16A09E667 becomes 0x6A09E667.
  return static_cast<uint32_t>(lo);
}

constexpr std::array<uint32_t, 64> Sha256Rounds() {
  std::array<uint32_t, 64> k{};
  uint32_t n = 2;
  // n moves on at each turn but i only on a prime, so the loop ends once 64 primes, 2 to 311, have
  // been used.
  for (size_t i = 0; i < 64; ++n) {
    bool prime = true;
    for (uint32_t d = 2; d * d <= n; ++d) prime = prime && n % d != 0;
    if (prime) k[i++] = FracRoot(n, 3);
  }
  return k;
}

constexpr std::array<uint32_t, 64> kSha256K = Sha256Rounds();
constexpr uint32_t kSha256Init[8] = {FracRoot(2, 2),  FracRoot(3, 2),  FracRoot(5, 2),  FracRoot(7, 2),
                                     FracRoot(11, 2), FracRoot(13, 2), FracRoot(17, 2), FracRoot(19, 2)};
// The three zeros fill the array to eight words, because ConstantTimeHmac copies eight whatever
// the hash. SHA-1 neither changes nor outputs them.
constexpr uint32_t kSha1Init[8] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0};

// Same contract as Sha1Block, with all eight state words in use.
void Sha256Block(uint32_t* h, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

// What ConstantTimeHmac needs of a hash: the digest size in bytes, an initial state that must have
// eight words, and the function that absorbs a 64-byte block.
struct MacHash {
  size_t Size;
  const uint32_t* Init;
  void (*Block)(uint32_t*, const uint8_t*);
};

// Must agree with MacDigest: sealCBC computes its MAC through that one and openCBC through this
// one, so a mismatch would make the two sides reject each other's records. A length other than 20
// means SHA-256.
MacHash MacHashOf(size_t macLen) {
  if (macLen == 20) return {20, kSha1Init, Sha1Block};
  return {32, kSha256Init, Sha256Block};
}

const EVP_MD* MacDigest(size_t macLen) { return macLen == 20 ? EVP_sha1() : EVP_sha256(); }

void PutStateBE(uint8_t* out, const uint32_t* state, size_t size) {
  // Byte 5, for example, comes from word 1 shifted right by 16. A size of 20 stops after the fifth
  // word.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
}

// HMAC(key, header || data[0, dataLen)) where dataLen is secret and only
// its bounds minLen..maxLen are public; data holds maxLen readable bytes.
// The blocks that every candidate length shares are hashed directly; the
// rest run for all candidates, and the final state is kept by mask.
void ConstantTimeHmac(const MacHash& H, ByteView key, const uint8_t* header, const uint8_t* data, size_t minLen,
                      size_t maxLen, size_t dataLen, uint8_t* out) {
  // Both hashes work on 64-byte blocks. The key must not be longer than that, since bytes beyond
  // 64 would be ignored rather than hashed first; RecordCipher::New holds it to the suite's
  // MacLen, 20 or 32.
  constexpr size_t B = 64;
  uint8_t pad[B];
  uint32_t st[8];
  std::memcpy(st, H.Init, sizeof st);
  for (size_t i = 0; i < B; ++i) pad[i] = static_cast<uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  H.Block(st, pad);

  // Positions count from the start of the inner hash's input.
  const size_t msgEnd = B + kMacHeaderSize + maxLen;  // public
  // Maps a position to the header or the data behind it. Valid from B up to msgEnd; the position
  // is public, so the branch reveals nothing of dataLen.
  auto at = [&](size_t pos) -> uint8_t {
    size_t i = pos - B;
    return i < kMacHeaderSize ? header[i] : data[i - kMacHeaderSize];
  };
  const uint64_t len = B + kMacHeaderSize + dataLen;  // secret
  const uint64_t bits = len * 8;
  // The block that holds the length field. The 0x80 byte and 8 length bytes must fit behind the
  // message, so a message that ends past offset 55 of a block spills over. With dataLen 42, len is
  // 119 and the final block is 127 / 64 = 1; with 43, len is 120 and it is 128 / 64 = 2.
  const uint64_t finalBlock = (len + 8) / B;
  // Blocks below this one are full of message even at minLen, so they hold no padding for any
  // candidate. The count includes block 0, the key pad already hashed, which is why the loop
  // starts at 1.
  const size_t shared = (B + kMacHeaderSize + minLen) / B;
  const size_t last = (msgEnd + 8) / B;
  uint8_t block[B];
  for (size_t b = 1; b < shared; ++b) {
    for (size_t j = 0; j < B; ++j) block[j] = at(b * B + j);
    H.Block(st, block);
  }
  uint32_t result[8] = {};
  // Runs to the last block that maxLen could need, whatever dataLen is. Blocks after the true
  // final one are still hashed, but their state is masked out of result.
  for (size_t b = shared; b <= last; ++b) {
    const uint64_t isFinal = MaskEq(b, finalBlock);
    for (size_t j = 0; j < B; ++j) {
      const size_t pos = b * B + j;
      uint8_t m = pos < msgEnd ? at(pos) : 0;
      // Builds the padded message without a branch on len: message bytes before it, 0x80 at it,
      // zero after it.
      uint8_t v = static_cast<uint8_t>((m & MaskLt(pos, len)) | (0x80 & MaskEq(pos, len)));
      // Writes the bit count big-endian into the last 8 bytes, in the final block only. Those
      // bytes are still zero there, because the message and its 0x80 end by offset 55.
      if (j >= B - 8) v |= static_cast<uint8_t>((bits >> (8 * (B - 1 - j))) & isFinal);
      block[j] = v;
    }
    H.Block(st, block);
    // isFinal is all ones for one block of the loop, so the OR into a zeroed result keeps that
    // block's state alone.
    for (int w = 0; w < 8; ++w) result[w] |= st[w] & static_cast<uint32_t>(isFinal);
  }
  uint8_t inner[kMaxMac];
  PutStateBE(inner, result, H.Size);

  std::memcpy(st, H.Init, sizeof st);
  for (size_t i = 0; i < B; ++i) pad[i] = static_cast<uint8_t>((i < key.size() ? key[i] : 0) ^ 0x5c);
  H.Block(st, pad);
  std::memset(block, 0, B);
  std::memcpy(block, inner, H.Size);
  block[H.Size] = 0x80;
  // The outer message is the pad block plus the inner digest, and its length is public. For SHA-1
  // it is (64 + 20) * 8 = 672 bits; digest, 0x80 and length fit in one block for either hash.
  const uint64_t outerBits = (B + H.Size) * 8;
  for (size_t j = 0; j < 8; ++j) block[B - 1 - j] = static_cast<uint8_t>(outerBits >> (8 * j));
  H.Block(st, block);
  PutStateBE(out, st, H.Size);
  OPENSSL_cleanse(pad, sizeof pad);
}

// The length is that of the payload without MAC and padding. It is written by shifts alone, so
// openCBC can pass its secret dataLen. The version bytes are fixed at 3, 3 because New admits CBC
// suites for TLS 1.2 only.
void MacHeader(uint8_t out[kMacHeaderSize], uint64_t seq, ContentType type, size_t length) {
  PutU64(out, seq);
  out[8] = static_cast<uint8_t>(type);
  out[9] = 3;
  out[10] = 3;
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
}

// One shared object that is not destroyed. openCBC returns it for a wrong size, a failed
// decryption, bad padding and a bad MAC alike, so these cannot be told apart by the error.
const Error& ErrBadRecordMAC() {
  static const Error& e = *new Error(Error::New("tls: bad record MAC"));
  return e;
}

}  // namespace

// The pointer goes into the static table, so it stays valid for the whole run and must not be
// freed. An ID not in the table gives null.
const CipherSuite* LookupCipherSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.ID == id) return &s;
  return nullptr;
}

Result<std::optional<RecordHeader>> ParseRecordHeader(ByteView buf, size_t maxLength) {
  // An empty optional is not a failure: it means that more bytes must arrive before the header can
  // be judged.
  if (buf.size() < kRecordHeaderSize) return std::optional<RecordHeader>();
  RecordHeader h;
  uint8_t t = buf[0];
  if (t < 20 || t > 23) return Error::New("tls: unexpected record type");
  h.Type = static_cast<ContentType>(t);
  h.Version = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
  // Only the major byte is checked, since the minor one varies between hellos and later records.
  if (buf[1] != 3) return Error::New("tls: unexpected record version");
  h.Length = static_cast<uint16_t>(buf[3] << 8 | buf[4]);
  if (h.Length > maxLength) return Error::New("tls: oversized record received");
  return std::optional<RecordHeader>(h);
}

Bytes PlainRecords(ContentType type, uint16_t version, ByteView payload) {
  Bytes out;
  size_t off = 0;
  // A do loop, so an empty payload still gives one record of length 0. A payload of kMaxPlaintext
  // + 1 bytes gives a full record and one of a single byte.
  do {
    size_t n = std::min(kMaxPlaintext, payload.size() - off);
    out.push_back(static_cast<uint8_t>(type));
    AppendBE16(out, version);
    AppendBE16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), payload.begin() + off, payload.begin() + off + n);
    off += n;
  } while (off < payload.size());
  return out;
}

Result<std::unique_ptr<RecordCipher>> RecordCipher::New(uint16_t version, const CipherSuite& suite, ByteView key,
                                                        ByteView iv, ByteView macKey) {
  // The later code relies on these sizes: nonce copies 12 or 4 bytes by the IV length, and OpenSSL
  // reads the key without being told its length.
  if (key.size() != suite.KeyLen || iv.size() != suite.IVLen || macKey.size() != suite.MacLen)
    return Error::New("tls: bad traffic key size");
  if (suite.MacLen != 0 && version != 0x0303) return Error::New("tls: CBC suites run only over TLS 1.2");
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  c->version_ = version;
  // Kept as a pointer, so the suite must outlive this object; entries from LookupCipherSuite do.
  c->suite_ = &suite;
  c->key_.assign(key.begin(), key.end());
  c->iv_.assign(iv.begin(), iv.end());
  c->macKey_.assign(macKey.begin(), macKey.end());
  c->enc_ = EVP_CIPHER_CTX_new();
  if (c->enc_ == nullptr) return Error::New("tls: cipher setup failed");
  return c;
}

RecordCipher::~RecordCipher() {
  if (enc_) EVP_CIPHER_CTX_free(enc_);
  // Wiped before the vectors release their memory, so key bytes do not linger on the heap.
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
  OPENSSL_cleanse(macKey_.data(), macKey_.size());
}

// TLS 1.3 and ChaCha20 in TLS 1.2: iv xor the sequence number; AES-GCM in
// TLS 1.2: salt || explicit nonce, which is the sequence number here.
void RecordCipher::nonce(uint8_t out[12]) const {
  // The sequence number lands in the last 8 bytes and the first 4 stay as they are: sequence 1
  // flips the lowest bit of out[11]. Each sequence number thus gives a nonce of its own under one
  // key.
  if (iv_.size() == 12) {
    std::memcpy(out, iv_.data(), 12);
    uint8_t s[8];
    PutU64(s, seq_);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= s[i];
  } else {
    std::memcpy(out, iv_.data(), 4);
    PutU64(out + 4, seq_);
  }
}

Result<Bytes> RecordCipher::Seal(ContentType type, ByteView payload, size_t padding) {
  if (payload.size() > kMaxPlaintext) return Error::New("tls: record payload too large");
  // Going on past the end of the counter would repeat a nonce under the same key, which breaks
  // AEAD encryption.
  if (SequenceExhausted()) return Error::New("tls: sequence number wraparound");
  if (suite_->MacLen != 0) return sealCBC(type, payload, padding);
  const bool tls13 = version_ == 0x0304;
  Bytes plain(payload.begin(), payload.end());
  if (tls13) {
    plain.push_back(static_cast<uint8_t>(type));
    // Padding is a wish, cut so that payload, type byte and zeros stay within kMaxPlaintext + 1. A
    // payload of full size gets none. The subtraction cannot wrap, as the payload was checked
    // above.
    if (plain.size() + padding > kMaxPlaintext + 1) padding = kMaxPlaintext + 1 - plain.size();
    plain.resize(plain.size() + padding, 0);
  }
  const bool explicitNonce = !tls13 && iv_.size() == 4;
  // A payload of 100 bytes gives 100 + 16 + 8 = 124 for AES-GCM in TLS 1.2, and 100 + 1 + 16 = 117
  // in TLS 1.3 without padding.
  size_t bodyLen = plain.size() + kTagSize + (explicitNonce ? kExplicitNonceSize : 0);
  Bytes out;
  out.reserve(kRecordHeaderSize + bodyLen);
  // TLS 1.3 shows application data outside and keeps the real type in the encrypted part. The
  // version field stays 0x0303 there as well.
  out.push_back(static_cast<uint8_t>(tls13 ? ContentType::ApplicationData : type));
  AppendBE16(out, 0x0303);
  AppendBE16(out, static_cast<uint16_t>(bodyLen));
  uint8_t n[12];
  nonce(n);
  Bytes aad;
  if (tls13) {
    // The additional data is the record header, which is all that out holds at this point, so this
    // must run before anything is appended.
    aad.assign(out.begin(), out.end());
  } else {
    aad.resize(8);
    PutU64(aad.data(), seq_);
    aad.push_back(static_cast<uint8_t>(type));
    AppendBE16(aad, 0x0303);
    // TLS 1.2 authenticates the length of the plaintext, not the bodyLen in the header.
    AppendBE16(aad, static_cast<uint16_t>(payload.size()));
  }
  if (explicitNonce) out.insert(out.end(), n + 4, n + 12);
  size_t ctOff = out.size();
  out.resize(ctOff + plain.size() + kTagSize);
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce given. A null output marks the additional data, and the tag can be fetched only
  // after the final call. Ciphertext is as long as the plaintext, which fixes the tag's place.
  bool ok = EVP_EncryptInit_ex(enc_, SuiteCipher(*suite_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(enc_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(enc_, out.data() + ctOff, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(enc_, out.data() + ctOff + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + ctOff + plain.size()) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return Error::New("tls: encryption failed");
  // Moves on only when a record was made, so a failed call uses up no number that the peer would
  // expect.
  ++seq_;
  return out;
}

Result<OpenedRecord> RecordCipher::Open(const RecordHeader& header, ByteView body) {
  const bool tls13 = version_ == 0x0304;
  if (SequenceExhausted()) return Error::New("tls: sequence number wraparound");
  // A change_cipher_spec record sent in the clear fails here, so a caller that tolerates them must
  // deal with them before Open.
  if (tls13 && header.Type != ContentType::ApplicationData) return Error::New("tls: unexpected record type");
  if (body.size() > (tls13 ? kMaxCiphertext13 : kMaxCiphertext12)) return Error::New("tls: oversized record received");
  if (suite_->MacLen != 0) return openCBC(header, body);
  const bool explicitNonce = !tls13 && iv_.size() == 4;
  size_t overhead = kTagSize + (explicitNonce ? kExplicitNonceSize : 0);
  // Keeps the tag subtraction below from wrapping. The least body is 24 bytes for AES-GCM in TLS
  // 1.2, and 17 in TLS 1.3, where a type byte must be present.
  if (body.size() < overhead + (tls13 ? 1 : 0)) return Error::New("tls: bad record MAC");
  uint8_t n[12];
  nonce(n);
  if (explicitNonce) {
    // The peer may choose its explicit nonce freely, so the one from the wire replaces our
    // counter. The record's place in the stream is still checked, because seq_ goes into the
    // additional data.
    std::memcpy(n + 4, body.data(), kExplicitNonceSize);
    body = body.subspan(kExplicitNonceSize);
  }
  size_t ctLen = body.size() - kTagSize;
  Bytes aad;
  if (tls13) {
    // Rebuilt from the header as received, so a changed type, version or length makes the tag
    // fail.
    aad = {static_cast<uint8_t>(header.Type), static_cast<uint8_t>(header.Version >> 8),
           static_cast<uint8_t>(header.Version), static_cast<uint8_t>(header.Length >> 8),
           static_cast<uint8_t>(header.Length)};
  } else {
    aad.resize(8);
    PutU64(aad.data(), seq_);
    aad.push_back(static_cast<uint8_t>(header.Type));
    AppendBE16(aad, 0x0303);
    AppendBE16(aad, static_cast<uint16_t>(ctLen));
  }
  OpenedRecord rec;
  rec.Data.resize(ctLen);
  int len = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, body.data() + ctLen, kTagSize);
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, and on failure rec is dropped without reaching the caller.
  bool ok = EVP_DecryptInit_ex(enc_, SuiteCipher(*suite_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(enc_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_DecryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(enc_, rec.Data.data(), &len, body.data(), static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(enc_, rec.Data.data() + len, &len) == 1;
  if (!ok) return Error::New("tls: bad record MAC");
  // Counted as soon as the tag is verified, ahead of the checks on the content below, since the
  // peer has moved on as well.
  ++seq_;
  if (tls13) {
    // The inner type is the last non-zero byte; zeros after it are padding.
    size_t i = rec.Data.size();
    while (i > 0 && rec.Data[i - 1] == 0) --i;
    if (i == 0) return Error::New("tls: record without content type");
    uint8_t t = rec.Data[i - 1];
    // Type 20 is allowed by ParseRecordHeader but not here, as change_cipher_spec is never
    // encrypted in TLS 1.3.
    if (t < 21 || t > 23) return Error::New("tls: unexpected record type");
    rec.Type = static_cast<ContentType>(t);
    // Drops type and padding together: for the bytes 'h' 'i' 23 0 0, i is 3 and two bytes stay.
    rec.Data.resize(i - 1);
  } else {
    rec.Type = header.Type;
  }
  // Repeated on the plaintext because the ciphertext limit above leaves room for overhead that
  // this record may have filled with data.
  if (rec.Data.size() > kMaxPlaintext) return Error::New("tls: oversized record received");
  return rec;
}

// payload || HMAC || padding, encrypted under a fresh random IV that leads
// the record.
Result<Bytes> RecordCipher::sealCBC(ContentType type, ByteView payload, size_t padding) {
  const size_t macLen = suite_->MacLen;
  uint8_t header[kMacHeaderSize];
  MacHeader(header, seq_, type, payload.size());
  Bytes plain;
  // Room for the MAC and up to 256 bytes of padding, so the inserts below do not reallocate and
  // the wipe further down reaches the one buffer that held the plaintext.
  plain.reserve(payload.size() + macLen + 256);
  // The MAC header goes in front just to give HMAC one contiguous input; it is erased again before
  // encryption because it is not sent.
  plain.insert(plain.end(), header, header + kMacHeaderSize);
  plain.insert(plain.end(), payload.begin(), payload.end());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  if (HMAC(MacDigest(macLen), macKey_.data(), static_cast<int>(macKey_.size()), plain.data(), plain.size(), mac,
           &macSize) == nullptr ||
      macSize != macLen)
    return Error::New("tls: encryption failed");
  plain.erase(plain.begin(), plain.begin() + kMacHeaderSize);
  plain.insert(plain.end(), mac, mac + macLen);
  // The length byte counts too. A payload of 10 with a MAC of 20 makes 31 bytes, so padLen is 1
  // and the total 32. The outer modulo turns 16 into 0 when the blocks are full already.
  size_t padLen = (kBlock - (plain.size() + 1) % kBlock) % kBlock;
  // Extra padding grows by whole blocks: a wish of 40 with padLen 1 adds 48 and gives 49. The loop
  // below then brings the value back into what one length byte can hold without disturbing the
  // alignment.
  if (padding > padLen) padLen += (padding - padLen + kBlock - 1) / kBlock * kBlock;
  while (padLen > 255) padLen -= kBlock;
  // One byte more than padLen, since the length byte itself has the same value as the padding in
  // front of it.
  plain.insert(plain.end(), padLen + 1, static_cast<uint8_t>(padLen));

  const size_t bodyLen = kBlock + plain.size();
  Bytes out;
  out.reserve(kRecordHeaderSize + bodyLen);
  out.push_back(static_cast<uint8_t>(type));
  AppendBE16(out, 0x0303);
  AppendBE16(out, static_cast<uint16_t>(bodyLen));
  out.resize(kRecordHeaderSize + bodyLen);
  // Taken after the last resize, as growing out could move its buffer and leave this pointer
  // dangling.
  uint8_t* iv = out.data() + kRecordHeaderSize;
  if (RAND_bytes(iv, kBlock) != 1) return Error::New("tls: encryption failed");
  int len = 0;
  const EVP_CIPHER* cipher = suite_->KeyLen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  // OpenSSL's own padding is off because the TLS padding is already in place; otherwise a further
  // block would be added beyond the room reserved in out.
  bool ok = EVP_EncryptInit_ex(enc_, cipher, nullptr, key_.data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 &&
            EVP_EncryptUpdate(enc_, iv + kBlock, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(enc_, iv + kBlock + len, &len) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return Error::New("tls: encryption failed");
  ++seq_;
  return out;
}

Result<OpenedRecord> RecordCipher::openCBC(const RecordHeader& header, ByteView body) {
  const size_t macLen = suite_->MacLen;
  // The sizes so far are public: the IV and whole blocks holding at least
  // the MAC and the padding length byte.
  const size_t minBody = kBlock + (macLen + 1 + kBlock - 1) / kBlock * kBlock;
  // SHA-1 needs 20 + 1 bytes, rounded up to 32, plus the IV: at least 48. For SHA-256 it is 64.
  // This also makes n at least macLen + 1, which the subtractions below rely on.
  if (body.size() < minBody || body.size() % kBlock != 0) return ErrBadRecordMAC();
  const size_t n = body.size() - kBlock;
  Bytes plain(n);
  int len = 0;
  const EVP_CIPHER* cipher = suite_->KeyLen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  // With OpenSSL's padding check off, the outcome does not depend on the padding bytes, which are
  // judged by mask below.
  bool ok = EVP_DecryptInit_ex(enc_, cipher, nullptr, key_.data(), body.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 &&
            EVP_DecryptUpdate(enc_, plain.data(), &len, body.data() + kBlock, static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(enc_, plain.data() + len, &len) == 1;
  if (!ok) return ErrBadRecordMAC();

  // From here on nothing branches on the padding length until the verdict.
  uint64_t padLen = plain[n - 1];
  // Padding, its length byte and the MAC must fit in n. With n = 32 and a SHA-1 MAC, padLen may be
  // at most 11.
  uint64_t good = ~MaskLt(n, padLen + 1 + macLen);
  // 256 covers the largest padding, 255 bytes and the length byte. The count depends on the public
  // n alone.
  const size_t toCheck = std::min<size_t>(256, n);
  for (size_t i = 0; i < toCheck; ++i) {
    // i counts back from the last byte. For padLen 3, the bytes at i = 0 to 3 must all be 3; the
    // rest are read too, but their result is masked away.
    const uint64_t inPadding = MaskLt(i, padLen + 1);
    good &= ~(inPadding & ~MaskEq(plain[n - 1 - i], padLen));
  }
  // A bad padding counts as none, so the MAC below runs over the same span.
  padLen &= good;
  // Cannot wrap: either the fit was confirmed above or padLen is now 0.
  const uint64_t dataLen = n - macLen - 1 - padLen;
  const size_t maxLen = n - macLen - 1;
  // Padding takes at most 255 bytes, which bounds the places where the data can end. With n = 320
  // and SHA-1, maxLen is 299 and minLen 44.
  const size_t minLen = maxLen > 255 ? maxLen - 255 : 0;

  uint8_t macHeader[kMacHeaderSize];
  MacHeader(macHeader, seq_, header.Type, dataLen);
  uint8_t want[kMaxMac];
  ConstantTimeHmac(MacHashOf(macLen), macKey_, macHeader, plain.data(), minLen, maxLen, dataLen, want);
  // The received MAC sits at dataLen: gather it from every candidate place.
  uint8_t got[kMaxMac] = {};
  // Reads the same bytes in the same order whatever dataLen is. The furthest index is maxLen +
  // macLen - 1 = n - 2, just before the length byte.
  for (size_t off = minLen; off <= maxLen; ++off) {
    const uint8_t here = static_cast<uint8_t>(MaskEq(off, dataLen));
    for (size_t j = 0; j < macLen; ++j) got[j] |= plain[off + j] & here;
  }
  uint8_t diff = 0;
  // Gathers the differences without stopping at the first, so the time does not tell how many
  // bytes matched.
  for (size_t j = 0; j < macLen; ++j) diff |= got[j] ^ want[j];
  good &= MaskEq(diff, 0);
  if (good != ~uint64_t{0}) return ErrBadRecordMAC();

  // Reached for an authentic record only, so a rejected one leaves the counter where it was.
  ++seq_;
  plain.resize(dataLen);
  if (plain.size() > kMaxPlaintext) return Error::New("tls: oversized record received");
  OpenedRecord rec;
  rec.Type = header.Type;
  rec.Data = std::move(plain);
  return rec;
}

// Names the TLS alert codes in words. A code not in the list keeps its number, so 200 gives
// "alert(200)".
std::string AlertText(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 41: return "no certificate";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "encrypted client hello required";
    default: return "alert(" + std::to_string(d) + ")";
  }
}

// The common base that RemoteAlertError wraps, one object for the whole run, which sets alerts
// sent by the peer apart from errors found on this side.
const Error& ErrRemoteAlert() {
  static const Error& e = *new Error(Error::New("remote error"));
  return e;
}

// Code 40, for example, is formatted as "remote error: tls: handshake failure".
Error RemoteAlertError(uint8_t d) { return wrapf(ErrRemoteAlert(), "remote error: tls: {}", AlertText(d)); }

}  // namespace krav::component::utls
