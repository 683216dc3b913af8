/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation, taking only hashes,
 * random bytes and wiping from OpenSSL. A seed is hashed into a public matrix seed and a noise
 * seed, from which the keys grow; Encaps derives secret and encryption randomness from the
 * message, and Decaps decrypts, encrypts again and compares. Polynomials are multiplied in the NTT
 * domain, with coefficients kept below q between steps. A hash failure throws, while bad input and
 * missing randomness return errors.
 */
#include "component/tls/mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace krav::component::tls::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
// Bits kept per coefficient of u and v in the ciphertext. They fix its layout: 3 * 320 = 960 bytes
// of u, then 128 of v, 1088 in all.
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;              // ByteEncode12 of one polynomial
constexpr size_t kVectorBytes = kPolyBytes * kK;  // 1152
constexpr size_t kU_Bytes = 32 * kDu * kK;        // 960
constexpr size_t kV_Bytes = 32 * kDv;             // 128

using Poly = std::array<uint16_t, kN>;
using Vector = std::array<Poly, kK>;
using Matrix = std::array<Vector, kK>;

// Keeps the compiler from turning mask arithmetic back into branches.
inline uint32_t ValueBarrier(uint32_t x) {
  // An empty instruction that claims to read and rewrite x, so the optimizer can assume nothing
  // about the value afterwards.
  __asm__("" : "+r"(x));
  return x;
}

// Constant divisor: compiled to a multiply and shifts, no data-dependent time.
inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }

// ---- hashes (SHA3-256 H, SHA3-512 G, SHAKE256 J/PRF, SHAKE128 XOF) ----

struct MlkemMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_MD* MdByName(const char* name) {
  // Fetching is a costly lookup by name, so each accessor below does it once, in a function-local
  // static. If it throws, the static stays unset and the next call tries again.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("missing digest ") + name);
  return md;  // kept for the life of the process
}
const EVP_MD* Sha3_256() { static const EVP_MD* md = MdByName("SHA3-256"); return md; }
const EVP_MD* Sha3_512() { static const EVP_MD* md = MdByName("SHA3-512"); return md; }
const EVP_MD* Shake128() { static const EVP_MD* md = MdByName("SHAKE128"); return md; }
const EVP_MD* Shake256() { static const EVP_MD* md = MdByName("SHAKE256"); return md; }

// out = md(parts...), the XOFs squeezed to out.size().
void Hash(const EVP_MD* md, std::span<uint8_t> out, std::initializer_list<std::span<const uint8_t>> parts,
          bool xof) {
  std::unique_ptr<EVP_MD_CTX, MlkemMdCtxFree> ctx(EVP_MD_CTX_new());
  // Each step runs only while ok holds, so a null context is not passed on and one check at the
  // end covers every failure.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else {
    unsigned int n = 0;
    // The digest writes its full length whatever out holds, so out must already have that size: 32
    // bytes for H, 64 for HashG.
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
  }
  if (!ok) throw std::runtime_error("ML-KEM hash failed");
}

std::array<uint8_t, 32> H(std::span<const uint8_t> a) {
  std::array<uint8_t, 32> out;
  Hash(Sha3_256(), out, {a}, false);
  return out;
}

std::array<uint8_t, 64> HashG(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 64> out;
  Hash(Sha3_512(), out, {a, b}, false);
  return out;
}

// PRF_eta(s, b) = SHAKE256(s || b, 64*eta).
std::array<uint8_t, 64 * 2> Prf(std::span<const uint8_t, 32> s, uint8_t b) {
  std::array<uint8_t, 64 * 2> out;
  const uint8_t nb[1] = {b};
  Hash(Shake256(), out, {s, nb}, true);
  return out;
}

// ---- the number-theoretic transform ----

constexpr uint16_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

// Reverses seven bits: 1 becomes 64, 3 becomes 96. This is the order in which the transform's
// loops consume the roots.
constexpr uint32_t BitRev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// Filled at compile time. 17 is a 256th root of unity modulo q, so zetas[1] is 17^64 = 1729 and
// gammas[0] is 17.
struct Tables {
  std::array<uint16_t, 128> zetas{};  // 17^BitRev7(i)
  std::array<uint16_t, 128> gammas{};  // 17^(2*BitRev7(i)+1)
};

constexpr Tables MakeTables() {
  Tables t;
  for (uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = PowMod(17, BitRev7(i));
    t.gammas[i] = PowMod(17, 2 * BitRev7(i) + 1);
  }
  return t;
}
constexpr Tables kTables = MakeTables();

// Seven in-place layers, with len from 128 down to 2. It stops at pairs because q has no 512th
// root of unity: the result is 128 polynomials of degree one, which is why products need
// MultiplyAdd rather than a plain pointwise product.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // The layers have 1, 2, 4 up to 64 blocks, 127 together, so i runs through 1 to 127 and
      // entry 0 is not used.
      uint32_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Reduce(zeta * f[j + len]);
        // Written before f[j], whose old value it needs. Adding kQ keeps the difference from going
        // below zero: 5 + 3329 - 7 = 3327, which is -2 modulo q.
        f[j + len] = Reduce(f[j] + kQ - t);
        f[j] = Reduce(f[j] + t);
      }
    }
  }
}

// Undoes Ntt layer by layer, reading the same roots backwards from 127. No inverse roots are
// needed: 17^128 is -1 modulo q, and the swapped subtraction below supplies that sign.
void InverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Reduce(t + f[j + len]);
        f[j + len] = Reduce(zeta * (f[j + len] + kQ - t));
      }
    }
  }
  // Each of the seven layers doubled the values, so the sum is 2^7 too large. Check: 128 * 3303 =
  // 422784 = 127 * 3329 + 1.
  for (auto& c : f) c = Reduce(c * 3303u);  // 3303 = 128^-1 mod q
}

// acc += f * g in the NTT domain.
void MultiplyAdd(Poly& acc, const Poly& f, const Poly& g) {
  // Each pair is a polynomial a0 + a1*X, multiplied modulo X^2 - gammas[i]; the a1*b1 term
  // therefore wraps into c0 with that factor. Inputs must be below q so that the products fit 32
  // bits.
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint32_t c0 = Reduce(a0 * b0) + Reduce(Reduce(a1 * b1) * kTables.gammas[i]);
    uint32_t c1 = Reduce(a0 * b1) + Reduce(a1 * b0);
    acc[2 * i] = Reduce(acc[2 * i] + c0);
    acc[2 * i + 1] = Reduce(acc[2 * i + 1] + c1);
  }
}

void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = Reduce(a[i] + b[i]);
}

void Sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = Reduce(a[i] + kQ - b[i]);
}

// ---- sampling ----

// SampleNTT over SHAKE128(rho || j || i). The input is public; the squeeze
// is repeated longer in the rare case the first bytes do not suffice (XOF
// outputs are prefixes of each other).
Poly SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  const uint8_t idx[2] = {j, i};
  Poly a{};
  // Five SHAKE128 blocks, 840 bytes, give 560 candidates for the 256 places.
  size_t len = 168 * 5;
  for (;;) {
    std::vector<uint8_t> c(len);
    Hash(Shake128(), c, {rho, idx}, true);
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates, low bits first: 01 02 03 gives d1 = 0x201 = 513
      // and d2 = 0x030 = 48.
      uint16_t d1 = static_cast<uint16_t>(c[p] | ((c[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((c[p + 1] >> 4) | (c[p + 2] << 4));
      // Values from 3329 to 4095 are dropped, not reduced, since reducing would make small
      // coefficients more likely.
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
    len *= 2;
  }
}

// SamplePolyCBD_2 from 128 bytes.
Poly SampleCbd2(std::span<const uint8_t, 128> b) {
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: two for x, two for y.
    uint32_t bits = (b[i / 2] >> (4 * (i & 1))) & 0x0f;
    // The coefficient is x - y, from -2 to 2, stored modulo q: bits 0001 give 1, bits 1100 give 0
    // - 2 = 3327.
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = Reduce(x + kQ - y);
  }
  return f;
}
static_assert(kEta1 == 2 && kEta2 == 2, "SampleCbd2 serves both noise widths");

Matrix ExpandA(std::span<const uint8_t, 32> rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// ---- encodings ----

// ByteEncode_d of one polynomial whose coefficients fit in d bits.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    // Packs low bits first. At most 7 bits are left over before d <= 12 are added, so acc cannot
    // overflow. With d = 4, the coefficients 3 and 10 become the byte 0xA3. 256 coefficients fill
    // exactly 32 * d bytes, with nothing left at the end.
    acc |= static_cast<uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; coefficients are d-bit values (not reduced: callers reduce or
// check).
Poly Decode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    // Mirrors Encode: takes bytes until d bits are there, reading 32 * d bytes in total. The
    // caller must have checked that in holds that many.
    while (bits < d) {
      acc |= static_cast<uint32_t>(in[p++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return f;
}

// ByteDecode_12 reduces modulo q.
Poly Decode12(const uint8_t* in) {
  Poly f = Decode(in, 12);
  for (auto& c : f) c = Reduce(c);
  return f;
}

// Compress_d(x) = round(2^d * x / q) mod 2^d, without branches.
inline uint16_t Compress(uint16_t x, int d) {
  // Adding kQ / 2 rounds to nearest. With d = 1, 832 gives 0, 833 to 2496 give 1, and 2497 gives
  // 2, which the mask wraps to 0 because it is close to q.
  uint32_t v = ((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ;
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}

inline uint16_t Decompress(uint16_t y, int d) {
  // Scales back by q / 2^d, rounded: with d = 1, 0 stays 0 and 1 becomes (3329 + 1) >> 1 = 1665,
  // about half of q.
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// ---- K-PKE ----

void PkeEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                uint8_t* ct) {
  Vector t;
  // ek must have its full length here, which this function does not check: Encaps checks it first,
  // and Decaps takes ek from a key whose size it has verified.
  for (int i = 0; i < kK; ++i) t[i] = Decode12(ek.data() + kPolyBytes * i);
  std::span<const uint8_t, 32> rho(ek.data() + kVectorBytes, 32);
  Matrix a = ExpandA(rho);

  // The counter separates the noise polynomials drawn from one r: 0 to 2 for y, 3 to 5 for e1, 6
  // for e2. Decaps reproduces a ciphertext only if this order stays the same.
  uint8_t n = 0;
  Vector y, e1;
  for (int i = 0; i < kK; ++i) y[i] = SampleCbd2(Prf(r, n++));
  for (int i = 0; i < kK; ++i) e1[i] = SampleCbd2(Prf(r, n++));
  Poly e2 = SampleCbd2(Prf(r, n++));
  for (auto& p : y) Ntt(p);

  // u = NTT^-1(A^T y) + e1
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // The indices are swapped against KeyGen, which uses a[i][j]. The transpose lets s^T u and t^T
    // y agree up to small noise when decrypting.
    for (int j = 0; j < kK; ++j) MultiplyAdd(u, a[j][i], y[j]);
    InverseNtt(u);
    Add(u, e1[i]);
    for (auto& c : u) c = Compress(c, kDu);
    Encode(u, kDu, ct + 320 * i);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  Poly v{};
  for (int j = 0; j < kK; ++j) MultiplyAdd(v, t[j], y[j]);
  InverseNtt(v);
  Add(v, e2);
  // Each of the 256 message bits becomes one coefficient, 0 or 1665, far enough apart to survive
  // the noise.
  Poly mu = Decode(m.data(), 1);
  for (auto& c : mu) c = Decompress(c, 1);
  Add(v, mu);
  for (auto& c : v) c = Compress(c, kDv);
  Encode(v, kDv, ct + kU_Bytes);
}

std::array<uint8_t, 32> PkeDecrypt(const uint8_t* dkPke, const uint8_t* ct) {
  Vector s;
  for (int i = 0; i < kK; ++i) s[i] = Decode12(dkPke + kPolyBytes * i);
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(ct + 320 * i, kDu);
    for (auto& c : u) c = Decompress(c, kDu);
    Ntt(u);
    MultiplyAdd(w, s[i], u);
  }
  InverseNtt(w);
  Poly v = Decode(ct + kU_Bytes, kDv);
  for (auto& c : v) c = Decompress(c, kDv);
  // What remains is the encoded message plus small noise; compressing to one bit then rounds
  // values near 1665 to 1 and values near 0 or q to 0.
  Sub(v, w);
  for (auto& c : v) c = Compress(c, 1);
  std::array<uint8_t, 32> m;
  Encode(v, 1, m.data());
  return m;
}

}  // namespace

// Deterministic: the same 64-byte seed gives the same pair. The first half, d, yields the key
// material; the second, z, is just stored for the rejection secret in Decaps.
KeyPair KeyGen(std::span<const uint8_t, kSeedSize> seed) {
  std::span<const uint8_t, 32> d(seed.data(), 32);
  std::span<const uint8_t, 32> z(seed.data() + 32, 32);
  // The parameter k is hashed along with d, so one seed gives unrelated keys under another
  // parameter set.
  const uint8_t k[1] = {kK};
  auto rs = HashG(d, k);
  std::span<const uint8_t, 32> rho(rs.data(), 32);
  std::span<const uint8_t, 32> sigma(rs.data() + 32, 32);

  Matrix a = ExpandA(rho);
  uint8_t n = 0;
  Vector s, e;
  for (int i = 0; i < kK; ++i) s[i] = SampleCbd2(Prf(sigma, n++));
  for (int i = 0; i < kK; ++i) e[i] = SampleCbd2(Prf(sigma, n++));
  for (auto& p : s) Ntt(p);
  // The error is transformed too, because t = A*s + e is summed, and stored, in the NTT domain.
  for (auto& p : e) Ntt(p);

  KeyPair kp;
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MultiplyAdd(t, a[i][j], s[j]);
    Encode(t, 12, kp.ek.data() + kPolyBytes * i);
  }
  // rho is public: whoever encrypts rebuilds the matrix from it. sigma, the other half of the
  // hash, is not stored.
  std::memcpy(kp.ek.data() + kVectorBytes, rho.data(), 32);

  // Layout of dk: s (1152 bytes), the whole ek (1184), H(ek) (32), z (32). Decaps and
  // CheckDecapsulationKey use the same offsets.
  uint8_t* dk = kp.dk.data();
  for (int i = 0; i < kK; ++i) Encode(s[i], 12, dk + kPolyBytes * i);
  std::memcpy(dk + kVectorBytes, kp.ek.data(), kEncapsulationKeySize);
  auto h = H(kp.ek);
  std::memcpy(dk + kVectorBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kVectorBytes + kEncapsulationKeySize + 32, z.data(), 32);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(rs.data(), rs.size());
  return kp;
}

Result<KeyPair> GenerateKey() {
  std::array<uint8_t, kSeedSize> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return errorf("ML-KEM: no randomness");
  KeyPair kp = KeyGen(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

bool CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  for (int i = 0; i < kK; ++i) {
    // Plain Decode on purpose: Decode12 would reduce 3329 to 0 and hide the very values this loop
    // must reject.
    Poly t = Decode(ek.data() + kPolyBytes * i, 12);
    for (auto c : t)
      if (c >= kQ) return false;
  }
  return true;
}

bool CheckDecapsulationKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return false;
  // Compares the stored hash with the ek embedded in dk; s and z are not covered by it.
  auto h = H(dk.subspan(kVectorBytes, kEncapsulationKeySize));
  return CRYPTO_memcmp(h.data(), dk.data() + kVectorBytes + kEncapsulationKeySize, 32) == 0;
}

Result<Encapsulation> Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m) {
  // Has to come first, since PkeEncrypt reads ek at fixed offsets.
  if (!CheckEncapsulationKey(ek)) return errorf("ML-KEM: invalid encapsulation key");
  auto h = H(ek);
  // The first 32 bytes become the shared secret, the last 32 the randomness of the encryption.
  // Both follow from m and ek alone, which is what lets Decaps repeat the encryption.
  auto kr = HashG(m, h);
  Encapsulation out;
  std::memcpy(out.ss.data(), kr.data(), 32);
  PkeEncrypt(ek, m, std::span<const uint8_t, 32>(kr.data() + 32, 32), out.ct.data());
  OPENSSL_cleanse(kr.data(), kr.size());
  return out;
}

Result<Encapsulation> Encaps(std::span<const uint8_t> ek) {
  std::array<uint8_t, kMessageSize> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return errorf("ML-KEM: no randomness");
  auto out = Encaps(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<SharedSecret> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  if (ct.size() != kCiphertextSize) return errorf("ML-KEM: invalid ciphertext size");
  // Covers the size as well, so the fixed offsets below stay inside dk.
  if (!CheckDecapsulationKey(dk)) return errorf("ML-KEM: invalid decapsulation key");
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t> ekPke = dk.subspan(kVectorBytes, kEncapsulationKeySize);
  std::span<const uint8_t, 32> h(dk.data() + kVectorBytes + kEncapsulationKeySize, 32);
  std::span<const uint8_t, 32> z(dk.data() + kVectorBytes + kEncapsulationKeySize + 32, 32);

  auto m = PkeDecrypt(dkPke, ct.data());
  auto kr = HashG(m, h);
  SharedSecret rejected;
  // The rejection secret depends on z and the ciphertext, so a given bad ciphertext yields the
  // same secret each time. It is computed in every case, and the caller gets no error to tell the
  // two outcomes apart.
  Hash(Shake256(), rejected, {z, ct}, true);
  Ciphertext again;
  PkeEncrypt(ekPke, m, std::span<const uint8_t, 32>(kr.data() + 32, 32), again.data());

  // Equal ciphertexts give the derived key, others the rejection key; no
  // branch or index depends on which.
  uint32_t diff = 0;
  // Gathers the differences of all bytes without an early exit, so diff is between 0 and 255.
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint32_t>(ct[i] ^ again[i]);
  // 0 - 1 wraps to 0xFFFFFFFF, whose top bit is 1; for 1 to 255 the top bit stays 0.
  uint32_t equal = ValueBarrier((diff - 1) >> 31);  // 1 when diff == 0
  // Spreads that bit over a byte: 1 gives 0xFF, which selects kr below, and 0 gives 0x00, which
  // selects rejected.
  uint8_t keep = static_cast<uint8_t>(0u - equal);
  SharedSecret ss;
  for (size_t i = 0; i < kSharedSecretSize; ++i)
    ss[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & static_cast<uint8_t>(~keep)));
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return ss;
}

}  // namespace krav::component::tls::mlkem768
