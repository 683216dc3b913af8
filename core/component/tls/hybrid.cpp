/*
 * Joins an X25519 exchange and an ML-KEM-768 one by concatenating their shares and their secrets.
 * The client makes a key and sends its share, the server turns that share into its own share plus
 * the secret, and the client rebuilds the same secret from the answer and the key it kept. The
 * overloads that draw randomness hand it to the ones taking it as arguments, which do the work.
 * Wrong lengths and failed X25519 calls come back as error results.
 */
#include "component/tls/hybrid.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace krav::component::tls {
namespace {

// Stateless deleters let the unique_ptr aliases below release OpenSSL objects on the early error
// returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey X25519FromRaw(std::span<const uint8_t> raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

Result<X25519Key> NewX25519PrivateKey() {
  X25519Key k;
  // Any 32 bytes serve as a private key, because X25519 clamps the fixed bits when the scalar is
  // used. RAND_bytes reports success as exactly 1.
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return errorf("x25519: no randomness");
  return k;
}

Result<X25519Key> X25519PublicKey(std::span<const uint8_t> privateKey) {
  if (privateKey.size() != kX25519KeySize) return errorf("x25519: invalid private key");
  Pkey key = X25519FromRaw(privateKey);
  X25519Key pub;
  // In and out: the buffer's size going in, the bytes written coming out, hence the comparison
  // after the call.
  size_t n = pub.size();
  // The null test must come first; it stops the key from being used when the import failed.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != pub.size())
    return errorf("x25519: invalid private key");
  return pub;
}

Result<X25519Key> X25519SharedSecret(std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublic) {
  if (privateKey.size() != kX25519KeySize) return errorf("x25519: invalid private key");
  if (peerPublic.size() != kX25519KeySize) return errorf("x25519: invalid public key");
  Pkey key = X25519FromRaw(privateKey);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!key || !peer) return errorf("x25519: invalid key");
  // The context is bound to our private key; the peer's key can be set only after derive_init has
  // chosen the operation.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  X25519Key secret;
  size_t n = secret.size();
  // The library refuses an all-zero result (a low-order peer point).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size())
    return errorf("x25519: key agreement failed");
  // ORs all 32 bytes without stopping early, so the time does not tell where the first nonzero
  // byte stands. The zero result is thus refused here as well, whatever the library did.
  uint8_t any = 0;
  for (auto b : secret) any |= b;
  if (any == 0) return errorf("x25519: key agreement failed");
  return secret;
}

Result<X25519MLKEM768ClientKey> NewX25519MLKEM768ClientKey(std::span<const uint8_t, mlkem768::kSeedSize> mlkemSeed,
                                                           std::span<const uint8_t> x25519Private) {
  // Also checks the private key's length, which the copy into the fixed 32-byte array below relies
  // on.
  auto pub = X25519PublicKey(x25519Private);
  if (!pub) return pub.error();
  mlkem768::KeyPair kp = mlkem768::KeyGen(mlkemSeed);
  X25519MLKEM768ClientKey key;
  key.mlkemKey = kp.dk;
  std::copy(x25519Private.begin(), x25519Private.end(), key.x25519Private.begin());
  key.share.reserve(kX25519MLKEM768ClientShareSize);
  key.share.insert(key.share.end(), kp.ek.begin(), kp.ek.end());
  key.share.insert(key.share.end(), pub->begin(), pub->end());
  // key.mlkemKey already holds its own copy, so this wipes just the temporary pair.
  OPENSSL_cleanse(kp.dk.data(), kp.dk.size());
  return key;
}

Result<X25519MLKEM768ClientKey> NewX25519MLKEM768ClientKey() {
  std::array<uint8_t, mlkem768::kSeedSize> seed;
  auto x = NewX25519PrivateKey();
  if (!x) return x.error();
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return errorf("ML-KEM: no randomness");
  // The two wipes below have to follow this call, which still reads both inputs.
  auto key = NewX25519MLKEM768ClientKey(seed, *x);
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(x->data(), x->size());
  return key;
}

Result<X25519MLKEM768ServerResult> X25519MLKEM768Encapsulate(std::span<const uint8_t> clientShare,
                                                             std::span<const uint8_t, mlkem768::kMessageSize> m,
                                                             std::span<const uint8_t> x25519Private) {
  // Must precede the split: first and subspan do not check their bounds. Bytes 0 to 1183 are the
  // ML-KEM key, 1184 to 1215 the X25519 key.
  if (clientShare.size() != kX25519MLKEM768ClientShareSize) return errorf("X25519MLKEM768: invalid client key share");
  auto ek = clientShare.first(mlkem768::kEncapsulationKeySize);
  auto peer = clientShare.subspan(mlkem768::kEncapsulationKeySize);
  auto enc = mlkem768::Encaps(ek, m);
  // The length is right by now, so this is a key with a coefficient not below q; it gets the same
  // text as a wrong length.
  if (!enc) return errorf("X25519MLKEM768: invalid client key share");
  auto pub = X25519PublicKey(x25519Private);
  if (!pub) return pub.error();
  auto x = X25519SharedSecret(x25519Private, peer);
  if (!x) return x.error();
  X25519MLKEM768ServerResult out;
  out.share.reserve(kX25519MLKEM768ServerShareSize);
  out.share.insert(out.share.end(), enc->ct.begin(), enc->ct.end());
  out.share.insert(out.share.end(), pub->begin(), pub->end());
  // The order, ML-KEM then X25519, must match Decapsulate below, or the two sides derive different
  // secrets.
  out.sharedSecret.reserve(kX25519MLKEM768SecretSize);
  out.sharedSecret.insert(out.sharedSecret.end(), enc->ss.begin(), enc->ss.end());
  out.sharedSecret.insert(out.sharedSecret.end(), x->begin(), x->end());
  // Both halves now live in out.sharedSecret, which the caller owns; these are the leftovers.
  OPENSSL_cleanse(enc->ss.data(), enc->ss.size());
  OPENSSL_cleanse(x->data(), x->size());
  return out;
}

Result<X25519MLKEM768ServerResult> X25519MLKEM768Encapsulate(std::span<const uint8_t> clientShare) {
  std::array<uint8_t, mlkem768::kMessageSize> m;
  auto x = NewX25519PrivateKey();
  if (!x) return x.error();
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return errorf("ML-KEM: no randomness");
  auto out = X25519MLKEM768Encapsulate(clientShare, m, *x);
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(x->data(), x->size());
  return out;
}

Result<std::vector<uint8_t>> X25519MLKEM768Decapsulate(const X25519MLKEM768ClientKey& key,
                                                       std::span<const uint8_t> serverShare) {
  if (serverShare.size() != kX25519MLKEM768ServerShareSize) return errorf("X25519MLKEM768: invalid server key share");
  // A ciphertext of the right size that was altered gives no error here but an unrelated secret,
  // so the mismatch shows up later, when the two sides' keys differ.
  auto ss = mlkem768::Decaps(key.mlkemKey, serverShare.first(mlkem768::kCiphertextSize));
  if (!ss) return ss.error();
  // The remaining 32 bytes are the server's X25519 key; unlike the ML-KEM half, a low-order point
  // here does end in an error.
  auto x = X25519SharedSecret(key.x25519Private, serverShare.subspan(mlkem768::kCiphertextSize));
  if (!x) return x.error();
  std::vector<uint8_t> secret;
  secret.reserve(kX25519MLKEM768SecretSize);
  secret.insert(secret.end(), ss->begin(), ss->end());
  secret.insert(secret.end(), x->begin(), x->end());
  OPENSSL_cleanse(ss->data(), ss->size());
  OPENSSL_cleanse(x->data(), x->size());
  return secret;
}

}  // namespace krav::component::tls
