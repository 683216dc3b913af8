/*
 * Implements the base mode of HPKE with X25519 and HKDF-SHA256. The sender combines an ephemeral
 * key with the recipient's public key, the recipient combines its private key with the
 * encapsulated key, and both feed the resulting shared secret to KeySchedule. That yields a
 * Context holding the AEAD key, base nonce and exporter secret. Seal and Open count messages in
 * the Context, so the two sides must process them in the same order, whereas Export does not
 * depend on the count.
 */
#include "component/ech/hpke.hpp"

#include "component/tls/hybrid.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace krav::component::ech::hpke {
namespace {

constexpr size_t kHashSize = 32;   // Nh of HKDF-SHA256
constexpr size_t kSecretSize = 32;  // Nsecret of DHKEM(X25519)
constexpr size_t kNonceSize = 12;   // Nn of every AEAD here
constexpr uint8_t kModeBase = 0x00;

// The view's length leaves out a literal's terminating zero, so labels are hashed without it.
ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void Append16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes KemSuiteId(KemId kem) {
  Bytes id;
  Append(id, View("KEM"));
  Append16(id, static_cast<uint16_t>(kem));
  return id;
}

// Ten bytes: the 4 of "HPKE" and three 2-byte ids. It goes into each derivation of the key
// schedule, so a different KDF or AEAD id gives unrelated keys.
Bytes HpkeSuiteId(const Suite& s) {
  Bytes id;
  Append(id, View("HPKE"));
  Append16(id, static_cast<uint16_t>(s.kem));
  Append16(id, static_cast<uint16_t>(s.kdf));
  Append16(id, static_cast<uint16_t>(s.aead));
  return id;
}

// The label and suite id are put before the input, which keeps extractions made for different
// purposes apart. The joined buffer holds a copy of the secret input, so it is wiped.
Bytes LabeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled;
  Append(labeled, View("HPKE-v1"));
  Append(labeled, suiteId);
  Append(labeled, View(label));
  Append(labeled, ikm);
  Bytes prk = HkdfExtract(salt, labeled);
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return prk;
}

Result<Bytes> LabeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, size_t length) {
  // The length is written into the input as two bytes and could not be represented beyond this.
  // Being part of the input, it also means that a shorter output is not a prefix of a longer one.
  if (length > 0xffff) return errorf("hpke: expand length too large");
  Bytes labeled;
  Append16(labeled, static_cast<uint16_t>(length));
  Append(labeled, View("HPKE-v1"));
  Append(labeled, suiteId);
  Append(labeled, View(label));
  Append(labeled, info);
  return HkdfExpand(prk, labeled, length);
}

// ExtractAndExpand of DHKEM.
Result<Bytes> KemSharedSecret(ByteView dh, ByteView kemContext) {
  // The KEM has its own suite id, so the shared secret does not depend on the KDF and AEAD chosen
  // for the messages.
  Bytes suiteId = KemSuiteId(KemId::DhkemX25519HkdfSha256);
  Bytes prk = LabeledExtract(suiteId, {}, "eae_prk", dh);
  auto secret = LabeledExpand(suiteId, prk, "shared_secret", kemContext, kSecretSize);
  OPENSSL_cleanse(prk.data(), prk.size());
  return secret;
}

size_t KeySize(AeadId a) {
  switch (a) {
    case AeadId::Aes128Gcm: return 16;
    case AeadId::Aes256Gcm:
    case AeadId::ChaCha20Poly1305: return 32;
    case AeadId::ExportOnly: return 0;
  }
  return 0;
}

// Null means that the suite has no cipher; Seal and Open use this to refuse export-only contexts.
const EVP_CIPHER* Cipher(AeadId a) {
  switch (a) {
    case AeadId::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadId::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadId::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    case AeadId::ExportOnly: return nullptr;
  }
  return nullptr;
}

Status CheckSuite(const Suite& s) {
  if (!SupportedKem(static_cast<uint16_t>(s.kem)) || !SupportedKdf(static_cast<uint16_t>(s.kdf)) ||
      !SupportedAead(static_cast<uint16_t>(s.aead)))
    return errorf("hpke: unsupported suite");
  return {};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The sender's half of the exchange, shared by the random and the deterministic setup. The
// ephemeral public key is returned as the encapsulated key that the recipient needs for
// SetupBaseR.
Result<Sender> Setup(const Suite& suite, ByteView pkR, ByteView info, const KeyPair& ephemeral) {
  if (auto st = CheckSuite(suite); !st) return st.error();
  auto dh = tls::X25519SharedSecret(ephemeral.privateKey, pkR);
  if (!dh) return errorf("hpke: encapsulation failed: {}", dh.error());
  // The encapsulated key comes first, then the recipient's key. SetupBaseR builds the same order;
  // any difference would give the two sides different secrets.
  Bytes kemContext = ephemeral.publicKey;
  Append(kemContext, pkR);
  auto secret = KemSharedSecret(*dh, kemContext);
  // Wiped before the result is tested, so that the error return leaves no copy in this buffer
  // either.
  OPENSSL_cleanse(dh->data(), dh->size());
  if (!secret) return secret.error();
  auto ctx = KeySchedule(suite, *secret, info);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!ctx) return ctx.error();
  return Sender{ephemeral.publicKey, std::move(*ctx)};
}

}  // namespace

bool SupportedKem(uint16_t kem) { return kem == static_cast<uint16_t>(KemId::DhkemX25519HkdfSha256); }
bool SupportedKdf(uint16_t kdf) { return kdf == static_cast<uint16_t>(KdfId::HkdfSha256); }
// 1 to 3 are the three ciphers, 0xffff is the export-only mode.
bool SupportedAead(uint16_t aead) { return (aead >= 1 && aead <= 3) || aead == 0xffff; }

Bytes HkdfExtract(ByteView salt, ByteView ikm) {
  // An empty salt is HashLen zero bytes, which HMAC pads to the same key.
  Bytes prk(kHashSize);
  unsigned int n = 0;
  // An empty view may carry a null pointer; this gives HMAC a real address to go with the length
  // 0.
  static const uint8_t kEmpty[1] = {0};
  HMAC(EVP_sha256(), salt.empty() ? kEmpty : salt.data(), static_cast<int>(salt.size()),
       ikm.empty() ? kEmpty : ikm.data(), ikm.size(), prk.data(), &n);
  return prk;
}

Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length) {
  // The block counter is one byte starting at 1, which allows 255 blocks of 32 bytes, 8160 in all.
  if (length > 255 * kHashSize) return errorf("hkdf: expand length too large");
  Bytes out;
  // Whole blocks are appended before the cut to length, and the spare block's room keeps the
  // buffer from being reallocated on the way.
  out.reserve(length + kHashSize);
  Bytes block;
  // Each block is the HMAC of the previous block, info and the counter; the first has no previous
  // block. A length of 42 takes two rounds, giving 64 bytes that are then cut to 42. At 8160 bytes
  // the loop ends after round 255, before a wrapped counter could be used.
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = block;
    Append(input, info);
    input.push_back(i);
    block.assign(kHashSize, 0);
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), input.data(), input.size(), block.data(), &n) ==
        nullptr)
      return errorf("hkdf: expand failed");
    Append(out, block);
  }
  OPENSSL_cleanse(block.data(), block.size());
  out.resize(length);
  return out;
}

Result<KeyPair> GenerateKeyPair() {
  auto sk = tls::NewX25519PrivateKey();
  if (!sk) return sk.error();
  auto pk = tls::X25519PublicKey(*sk);
  if (!pk) return pk.error();
  return KeyPair{Bytes(sk->begin(), sk->end()), Bytes(pk->begin(), pk->end())};
}

// The same ikm gives the same pair, which is what makes SetupBaseSDeterministic repeatable.
Result<KeyPair> DeriveKeyPair(ByteView ikm) {
  Bytes suiteId = KemSuiteId(KemId::DhkemX25519HkdfSha256);
  Bytes prk = LabeledExtract(suiteId, {}, "dkp_prk", ikm);
  auto sk = LabeledExpand(suiteId, prk, "sk", {}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!sk) return sk.error();
  auto pk = tls::X25519PublicKey(*sk);
  if (!pk) return pk.error();
  return KeyPair{std::move(*sk), Bytes(pk->begin(), pk->end())};
}

Context::Context(Suite suite, Bytes key, Bytes baseNonce, Bytes exporterSecret)
    : suite_(suite), key_(std::move(key)), baseNonce_(std::move(baseNonce)), exporterSecret_(std::move(exporterSecret)) {}

// Turns the shared secret into the keys of a Context. Sender and recipient must pass the same
// suite and info, since both enter the derivations, and a mismatch shows only when Open fails or
// exports differ.
Result<Context> KeySchedule(const Suite& suite, ByteView sharedSecret, ByteView info) {
  if (auto st = CheckSuite(suite); !st) return st.error();
  Bytes suiteId = HpkeSuiteId(suite);
  // Base mode has no pre-shared key, so its id is empty here and the key itself is empty in the
  // "secret" extraction below, where the shared secret serves as the salt.
  Bytes pskIdHash = LabeledExtract(suiteId, {}, "psk_id_hash", {});
  Bytes infoHash = LabeledExtract(suiteId, {}, "info_hash", info);
  // 65 bytes in the end: the mode byte and two 32-byte hashes.
  Bytes context{kModeBase};
  Append(context, pskIdHash);
  Append(context, infoHash);
  Bytes secret = LabeledExtract(suiteId, sharedSecret, "secret", {});

  Bytes key, nonce;
  // An export-only context keeps an empty key and nonce. Seal and Open therefore have to test the
  // cipher before they call Nonce, which indexes into the base nonce.
  if (suite.aead != AeadId::ExportOnly) {
    auto k = LabeledExpand(suiteId, secret, "key", context, KeySize(suite.aead));
    auto n = LabeledExpand(suiteId, secret, "base_nonce", context, kNonceSize);
    if (!k) return k.error();
    if (!n) return n.error();
    key = std::move(*k);
    nonce = std::move(*n);
  }
  auto exp = LabeledExpand(suiteId, secret, "exp", context, kHashSize);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!exp) return exp.error();
  return Context(suite, std::move(key), std::move(nonce), std::move(*exp));
}

Result<Bytes> Context::Nonce() const {
  // Refusing the last value keeps the counter from wrapping to 0 and repeating a nonce under the
  // same key.
  if (seq_ == UINT64_MAX) return errorf("hpke: message limit reached");
  Bytes nonce = baseNonce_;
  // XORs the counter, big-endian, into the last 8 of the 12 bytes. For message 0x0102, byte 11 is
  // XORed with 02 and byte 10 with 01, and the rest stay as they are.
  for (size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

// Gives the ciphertext with the tag appended. The nonce is not part of the output, because the
// recipient derives it from its own count.
Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  const EVP_CIPHER* cipher = Cipher(suite_.aead);
  if (cipher == nullptr) return errorf("hpke: export-only context cannot seal");
  auto nonce = Nonce();
  if (!nonce) return nonce.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int n = 0, m = 0;
  // The order matters: the cipher is set first, then the nonce length, and only then the key and
  // nonce that depend on them. The tag can be read only after the final step. n first receives the
  // length of aad, but the plaintext call overwrites it, so the final step writes behind the
  // ciphertext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce->data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  if (!ok) return errorf("hpke: seal failed");
  // Counted only on success, so that a failed call does not put the sender ahead of the recipient.
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  const EVP_CIPHER* cipher = Cipher(suite_.aead);
  if (cipher == nullptr) return errorf("hpke: export-only context cannot open");
  // Also keeps the subtraction below from wrapping for input shorter than a tag.
  if (ciphertext.size() < kTagSize) return errorf("hpke: open failed");
  auto nonce = Nonce();
  if (!nonce) return nonce.error();
  size_t len = ciphertext.size() - kTagSize;
  // A separate copy, because the control call takes a non-const pointer.
  Bytes tag(ciphertext.begin() + static_cast<ptrdiff_t>(len), ciphertext.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(len + 1);  // never zero-sized, so data() is usable
  int n = 0, m = 0;
  // Same order as in Seal, except that the expected tag is set before the final step, which does
  // the comparison and fails on a mismatch.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce->data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) == 1;
  if (!ok) {
    // Decryption has already written plaintext to out before the tag is checked, so
    // unauthenticated bytes are wiped instead of being left in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return errorf("hpke: open failed");
  }
  out.resize(len);
  // A message that fails does not advance the count, so the right message can still be opened at
  // this position afterwards.
  ++seq_;
  return out;
}

// Uses neither the AEAD key nor the count, so it works for export-only suites and at any point
// between messages. The same exporterContext and length give the same bytes each time.
Result<Bytes> Context::Export(ByteView exporterContext, size_t length) const {
  if (length > 255 * kHashSize) return errorf("hpke: export length too large");
  Bytes suiteId = HpkeSuiteId(suite_);
  return LabeledExpand(suiteId, exporterSecret_, "sec", exporterContext, length);
}

Result<Sender> SetupBaseS(const Suite& suite, ByteView recipientPublic, ByteView info) {
  // A new pair for each call gives each context its own key and base nonce, even for the same
  // recipient and info.
  auto eph = GenerateKeyPair();
  if (!eph) return eph.error();
  auto s = Setup(suite, recipientPublic, info, *eph);
  OPENSSL_cleanse(eph->privateKey.data(), eph->privateKey.size());
  return s;
}

// The same ikmE, recipient, suite and info give the same key and nonces again, so an ikmE must not
// be reused for different messages.
Result<Sender> SetupBaseSDeterministic(const Suite& suite, ByteView recipientPublic, ByteView info, ByteView ikmE) {
  auto eph = DeriveKeyPair(ikmE);
  if (!eph) return eph.error();
  auto s = Setup(suite, recipientPublic, info, *eph);
  OPENSSL_cleanse(eph->privateKey.data(), eph->privateKey.size());
  return s;
}

Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView recipientPrivate, ByteView info) {
  if (auto st = CheckSuite(suite); !st) return st.error();
  if (enc.size() != kX25519EncSize) return errorf("hpke: invalid encapsulated key");
  // The sender mixed the recipient's public key into the KEM context, so it is recomputed here
  // from the private key.
  auto pkR = tls::X25519PublicKey(recipientPrivate);
  if (!pkR) return errorf("hpke: invalid private key");
  auto dh = tls::X25519SharedSecret(recipientPrivate, enc);
  if (!dh) return errorf("hpke: decapsulation failed: {}", dh.error());
  Bytes kemContext(enc.begin(), enc.end());
  Append(kemContext, *pkR);
  auto secret = KemSharedSecret(*dh, kemContext);
  OPENSSL_cleanse(dh->data(), dh->size());
  if (!secret) return secret.error();
  // A wrong enc of the right size can pass this far and still give a Context; the mismatch appears
  // when Open rejects the first message.
  auto ctx = KeySchedule(suite, *secret, info);
  OPENSSL_cleanse(secret->data(), secret->size());
  return ctx;
}

}  // namespace krav::component::ech::hpke
