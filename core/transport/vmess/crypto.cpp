/*
 * Computes the keys, IDs and masks of the protocol from MD5, HMAC, SHA-256, AES and SHAKE128. KDF
 * lists its HMAC keys and hands them to nested, which recurses down to sha256; CreateAuthID and
 * OpenAuthID take their AES key from KDF16 and mirror each other. ShakeStream absorbs its seed on
 * construction and then squeezes on demand, so what it gives depends on how many bytes were read
 * before. The free functions keep no state between calls but the cached digest and the per-thread
 * context in sha256.
 */
#include "transport/vmess/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace krav::transport::vmess {

namespace {

Key16 md5(std::span<const uint8_t> a, std::string_view b = {}) {
  Key16 out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned n = 0;
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

// The digest fetched once: an implicit fetch on every call costs more than
// hashing the few bytes of a KDF step.
const EVP_MD* sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::array<uint8_t, 32> out{};
  thread_local EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned n = 0;
  EVP_DigestInit_ex(c, sha256Md(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  return out;
}

// HMAC over a hash that is itself an HMAC: level 0 is SHA-256, level i+1 is
// HMAC keyed by keys[i] over level i. Block size 64, output 32 throughout.
std::array<uint8_t, 32> nested(const std::vector<std::string_view>& keys, size_t level, std::span<const uint8_t> msg,
                               std::span<const uint8_t> more = {}) {
  // Each level calls the one below twice, so the SHA-256 count doubles per key: two keys cost 4
  // hashes, four cost 16, as long as no key passes 64 bytes.
  if (level == 0) return sha256(msg, more);
  std::string_view k = keys[level - 1];
  uint8_t block[64]{};
  if (k.size() > 64) {
    // As HMAC requires, a key longer than the block is hashed first, here with the level's own
    // inner hash; a shorter one is padded with zeros.
    auto h = nested(keys, level - 1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
    std::memcpy(block, h.data(), h.size());
  } else {
    std::memcpy(block, k.data(), k.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  std::vector<uint8_t> inner;
  // The pad takes the first of the two message slots below, so a two-part message must be joined
  // into one. inner is declared outside the branch because msg then points into it.
  if (!more.empty()) {
    inner.assign(msg.begin(), msg.end());
    inner.insert(inner.end(), more.begin(), more.end());
    msg = inner;
  }
  auto ih = nested(keys, level - 1, pad, msg);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  return nested(keys, level - 1, pad, ih);
}

Key16 aesBlock(const Key16& key, const uint8_t in[16], bool encrypt) {
  Key16 out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold the last block back for a final call that is not made
  // here.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) p[7 - i] = uint8_t(v >> (8 * i));
}

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Read in step with kLanes: step i rotates the carried lane by kRotations[i] and stores it at
// kLanes[i], so lane 1 first goes to lane 10, rotated by 1.
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

Key16 CmdKey(const Key16& id) { return md5(id, "c48619fe-8f02-49e0-b9e9-edf763e17e21"); }

Key16 NextID(const Key16& id) {
  std::vector<uint8_t> input(id.begin(), id.end());
  std::string_view salt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  input.insert(input.end(), salt.begin(), salt.end());
  // Returning id itself would make a chain of IDs repeat one value, so the input grows until the
  // hash differs.
  for (;;) {
    Key16 next = md5(input);
    if (next != id) return next;
    std::string_view more = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
    input.insert(input.end(), more.begin(), more.end());
  }
}

// The key argument is the message hashed; the path strings are the HMAC keys, the last one
// outermost. They are held as views with a length, so raw bytes with zeros in them work too.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys = {"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return nested(keys, keys.size(), key);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  auto full = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

Key16 CreateAuthID(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> rand) {
  uint8_t plain[16];
  putU64(plain, uint64_t(unixTime));
  std::memcpy(plain + 8, rand.data(), 4);
  uint32_t crc = uint32_t(crc32(0, plain, 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
  return aesBlock(KDF16(cmdKey, {"AES Auth ID Encryption"}), plain, true);
}

// A wrong cmdKey gives scrambled bytes whose CRC almost surely fails, which is how a mismatch
// shows. unixTime is written on success alone, and judging its age is left to the caller.
bool OpenAuthID(const Key16& cmdKey, const Key16& authID, int64_t& unixTime) {
  Key16 plain = aesBlock(KDF16(cmdKey, {"AES Auth ID Encryption"}), authID.data(), false);
  uint32_t crc = uint32_t(crc32(0, plain.data(), 12));
  uint32_t got = uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 | uint32_t(plain[14]) << 8 | plain[15];
  if (crc != got) return false;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  unixTime = int64_t(t);
  return true;
}

Key16 LegacyAuth(const Key16& id, uint64_t unixTime) {
  uint8_t msg[8];
  putU64(msg, unixTime);
  Key16 out{};
  unsigned n = 0;
  HMAC(EVP_md5(), id.data(), int(id.size()), msg, sizeof msg, out.data(), &n);
  return out;
}

Key16 LegacyHeaderIV(uint64_t unixTime) {
  uint8_t msg[32];
  for (int i = 0; i < 4; ++i) putU64(msg + 8 * i, unixTime);
  return md5(std::span<const uint8_t>(msg, sizeof msg));
}

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::array<uint8_t, 32> ChaChaKey(std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out{};
  Key16 a = md5(key);
  std::memcpy(out.data(), a.data(), 16);
  Key16 b = md5(a);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

ShakeStream::ShakeStream(std::span<const uint8_t> seed) {
  constexpr size_t rate = sizeof block_;
  size_t at = 0;
  auto absorb = [this](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) state_[i / 8] ^= uint64_t(p[i]) << (8 * (i % 8));
  };
  // Leaves 0 to 167 bytes for the last block, so the padding has room; a 168-byte seed gives one
  // full block and one of padding alone.
  while (seed.size() - at >= rate) {
    absorb(seed.data() + at, rate);
    permute();
    at += rate;
  }
  uint8_t last[rate]{};
  std::memcpy(last, seed.data() + at, seed.size() - at);
  // SHAKE's suffix and the closing padding bit are XORed in, so with 167 bytes left both land in
  // the same byte as 0x9f.
  last[seed.size() - at] ^= 0x1f;
  last[rate - 1] ^= 0x80;
  // No permutation follows here: pos_ starts at the block's end, so the first Read runs it.
  absorb(last, rate);
}

void ShakeStream::permute() {
  uint64_t* st = state_;
  for (int round = 0; round < 24; ++round) {
    uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kLanes[i];
      uint64_t keep = st[j];
      st[j] = rotl(t, kRotations[i]);
      t = keep;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first, since each new lane depends on the old values of the next two.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= kRoundConstants[round];
  }
}

// pos_ carries over between calls, so two reads of 10 bytes give the same bytes as one of 20.
void ShakeStream::Read(std::span<uint8_t> out) {
  for (uint8_t& b : out) {
    if (pos_ == sizeof block_) {
      permute();
      for (size_t i = 0; i < sizeof block_; ++i) block_[i] = uint8_t(state_[i / 8] >> (8 * (i % 8)));
      pos_ = 0;
    }
    b = block_[pos_++];
  }
}

uint16_t ShakeStream::Next() {
  uint8_t two[2];
  Read(two);
  return uint16_t(two[0] << 8 | two[1]);
}

}  // namespace krav::transport::vmess
