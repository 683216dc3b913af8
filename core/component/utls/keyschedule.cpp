/*
 * Supplies the TLS cryptography for a client connection: transcript hashing, the TLS 1.3 key
 * schedule, key exchange, and signing and verifying. Handshake bytes gather in Transcript, and its
 * hash at fixed points feeds KeySchedule13, which turns the key exchange result into handshake,
 * application, exporter and resumption secrets. The schedule's setters must run in handshake
 * order, since later ones read the master secret that SetSharedSecret stores. Key shares are
 * either made as live KeyExchange objects or as raw bytes that KeyExchangeFromPrivate later turns
 * into one. Signature code maps a scheme number to OpenSSL settings and checks that the key fits.
 */
#include "component/utls/keyschedule.hpp"

#include "component/tls/hybrid.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace krav::component::utls {

namespace {

// Must agree with HashSize: callers size their buffers from that and OpenSSL writes as many bytes
// as this digest yields. Both treat a value other than SHA384 as SHA-256.
const EVP_MD* Md(Hash h) { return h == Hash::SHA384 ? EVP_sha384() : EVP_sha256(); }

// These deleters let unique_ptr own OpenSSL objects, so the many early error returns below release
// them without cleanup code of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

size_t HashSize(Hash h) { return h == Hash::SHA384 ? 48 : 32; }

Bytes Digest(Hash h, ByteView data) {
  Bytes out(HashSize(h));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Md(h), nullptr);
  return out;
}

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  unsigned n = 0;
  // An empty view may carry a null pointer, so a zero-length key is passed with a real address
  // instead.
  static const uint8_t empty = 0;
  HMAC(Md(h), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &n);
  return out;
}

// The time taken does not reveal where two equally long values first differ, which matters when
// checking a MAC such as the Finished value. Lengths are not secret, so a mismatch there returns
// early; two empty views are equal.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Transcript::Write(ByteView msg) { data_.insert(data_.end(), msg.begin(), msg.end()); }

// Hashes all bytes gathered so far from scratch and changes nothing, so it can be taken at several
// points of the handshake while messages keep being added.
Bytes Transcript::Sum() const { return Digest(hash_, data_); }

// Implements the TLS 1.3 rule for a HelloRetryRequest: the first ClientHello is replaced by a
// synthetic message holding its hash. Call it when only that ClientHello has been written, before
// the retry request is added, or the hash covers the wrong bytes.
void Transcript::ReplaceWithMessageHash() {
  Bytes h = Digest(hash_, data_);
  data_.clear();
  data_.push_back(254);  // message_hash
  data_.push_back(0);
  data_.push_back(0);
  // The three bytes before the hash form the 24-bit length, whose upper two are zero because a
  // hash has 32 or 48 bytes. With SHA-256 the transcript becomes 254, 0, 0, 32 and the hash, 36
  // bytes in all.
  data_.push_back(static_cast<uint8_t>(h.size()));
  data_.insert(data_.end(), h.begin(), h.end());
}

// An empty input stands for a hash-sized run of zeros, as TLS 1.3 prescribes for an absent secret.
// For the salt this equals an empty HMAC key, which is zero-padded anyway; for ikm it changes the
// result, because there the zeros are the hashed message.
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  // Has to live until Hmac returns, since salt and ikm may end up as views into it.
  Bytes zeros(HashSize(h), 0);
  if (salt.empty()) salt = zeros;
  if (ikm.empty()) ikm = zeros;
  return Hmac(h, salt, ikm);
}

// Builds output block by block, each an HMAC over the previous block, info and a counter that
// starts at 1. For 48 bytes with SHA-256 two rounds give 64 bytes, cut to 48. The counter is one
// byte, so length must stay within 255 blocks, which is 8160 bytes for SHA-256.
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
  Bytes out;
  Bytes t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(h, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// Serializes the TLS 1.3 HkdfLabel structure: a two-byte output length, then label and context,
// each behind a one-byte length. For "key" with no context and 16 bytes of output, info is 0, 16,
// 9, "tls13 key", 0. Context must therefore fit in 255 bytes, and the label in 249 because of its
// prefix.
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t length) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  // The 6 counts the "tls13 " prefix, including its trailing space.
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(h, secret, info, length);
}

// Takes a finished transcript hash, not the messages themselves, and returns a secret of the
// hash's own length.
Bytes DeriveSecret(Hash h, ByteView secret, std::string_view label, ByteView transcriptHash) {
  return HkdfExpandLabel(h, secret, label, transcriptHash, HashSize(h));
}

// The IV is 12 bytes whatever the key length, which is the nonce size of the TLS 1.3 AEAD ciphers.
TrafficKeys DeriveTrafficKeys(Hash h, ByteView trafficSecret, size_t keyLength) {
  return TrafficKeys{HkdfExpandLabel(h, trafficSecret, "key", {}, keyLength),
                     HkdfExpandLabel(h, trafficSecret, "iv", {}, 12)};
}

// One step of a TLS 1.3 key update. The result replaces the old secret and goes through
// DeriveTrafficKeys again for a new key and IV; the step is one-way, so the old secret cannot be
// computed from the new one.
Bytes NextTrafficSecret(Hash h, ByteView trafficSecret) {
  return HkdfExpandLabel(h, trafficSecret, "traffic upd", {}, HashSize(h));
}

// The MAC key is derived from baseKey rather than being baseKey itself, so the traffic secret is
// not used directly for the MAC. The result is as long as the hash, 32 or 48 bytes.
Bytes FinishedVerifyData(Hash h, ByteView baseKey, ByteView transcriptHash) {
  Bytes key = HkdfExpandLabel(h, baseKey, "finished", {}, HashSize(h));
  return Hmac(h, key, transcriptHash);
}

// Both inputs are empty, so the early secret comes from zeros alone: this schedule has no
// pre-shared key.
KeySchedule13::KeySchedule13(Hash h) : hash_(h) { early_ = HkdfExtract(h, {}, {}); }

// Moves the schedule from the early to the handshake to the master secret. helloHash has to cover
// the messages through ServerHello, or the handshake keys will differ from the peer's.
void KeySchedule13::SetSharedSecret(ByteView ecdhe, ByteView helloHash) {
  // The "derived" steps between stages take the hash of no messages at all, not the running
  // transcript.
  Bytes emptyHash = Digest(hash_, {});
  Bytes derived = DeriveSecret(hash_, early_, "derived", emptyHash);
  handshake_ = HkdfExtract(hash_, derived, ecdhe);
  clientHS_ = DeriveSecret(hash_, handshake_, "c hs traffic", helloHash);
  serverHS_ = DeriveSecret(hash_, handshake_, "s hs traffic", helloHash);
  Bytes derived2 = DeriveSecret(hash_, handshake_, "derived", emptyHash);
  // No further secret is mixed in at this stage, so the zeros from HkdfExtract stand in. The
  // setters below read master_, hence this call must come before them.
  master_ = HkdfExtract(hash_, derived2, {});
}

// Expects the transcript hash through the server's Finished. Client messages that follow are not
// part of it, so the application secrets can be derived before the client's own Finished exists.
void KeySchedule13::SetServerFinished(ByteView transcriptHash) {
  clientAP_ = DeriveSecret(hash_, master_, "c ap traffic", transcriptHash);
  serverAP_ = DeriveSecret(hash_, master_, "s ap traffic", transcriptHash);
  exporter_ = DeriveSecret(hash_, master_, "exp master", transcriptHash);
}

// Expects the hash through the client's Finished, one step later than the application secrets, so
// it needs a new Transcript sum.
void KeySchedule13::SetClientFinished(ByteView transcriptHash) {
  resumption_ = DeriveSecret(hash_, master_, "res master", transcriptHash);
}

// Works from exporter_, so it gives meaningful output only after SetServerFinished.
Bytes KeySchedule13::Export(std::string_view label, ByteView context, size_t length) const {
  return ExportKeyingMaterial13(hash_, exporter_, label, context, length);
}

// Derives a secret per label first, then binds the context to it. The context is hashed, so its
// length is not limited by the one-byte field in HkdfExpandLabel, and an empty context gives the
// same output as none.
Bytes ExportKeyingMaterial13(Hash h, ByteView exporterSecret, std::string_view label, ByteView context,
                             size_t length) {
  Bytes secret = DeriveSecret(h, exporterSecret, label, Digest(h, {}));
  return HkdfExpandLabel(h, secret, "exporter", Digest(h, context), length);
}

// ---- key exchange ----

namespace {

class X25519Exchange final : public KeyExchange {
 public:
  X25519Exchange(tls::X25519Key priv, Bytes pub) : priv_(priv), pub_(std::move(pub)) {}
  // Wipes the scalar through OPENSSL_cleanse, because a plain memset on memory about to die may be
  // optimized away.
  ~X25519Exchange() override { OPENSSL_cleanse(priv_.data(), priv_.size()); }
  uint16_t Group() const override { return kGroupX25519; }
  const Bytes& Public() const override { return pub_; }
  Result<Bytes> Agree(ByteView serverShare) const override {
    if (serverShare.size() != tls::kX25519KeySize) return Error::New("tls: invalid server key share");
    auto s = tls::X25519SharedSecret(priv_, serverShare);
    if (!s) return Error::New("tls: invalid server key share");
    return Bytes(s->begin(), s->end());
  }

 private:
  tls::X25519Key priv_;
  Bytes pub_;
};

// These names go to OpenSSL when making keys; nullptr is how the callers detect a group that is
// not a NIST curve.
const char* CurveName(uint16_t group) {
  switch (group) {
    case kGroupP256: return "P-256";
    case kGroupP384: return "P-384";
    case kGroupP521: return "P-521";
    default: return nullptr;
  }
}

// Size of an uncompressed point: one format byte plus two coordinates. P-256 gives 1 + 2 * 32 =
// 65, and P-521 gives 1 + 2 * 66 = 133, as 521 bits round up to 66 bytes.
size_t CurvePointSize(uint16_t group) {
  switch (group) {
    case kGroupP256: return 65;
    case kGroupP384: return 97;
    case kGroupP521: return 133;
    default: return 0;
  }
}

class EcdhExchange final : public KeyExchange {
 public:
  EcdhExchange(uint16_t group, Pkey key, Bytes pub) : group_(group), key_(std::move(key)), pub_(std::move(pub)) {}
  uint16_t Group() const override { return group_; }
  const Bytes& Public() const override { return pub_; }
  // The length test comes first, so the format byte is read only from a share of the full point
  // size. The result is the shared x coordinate, 32 bytes for P-256.
  Result<Bytes> Agree(ByteView serverShare) const override {
    // Only uncompressed points are allowed in TLS.
    if (serverShare.size() != CurvePointSize(group_) || serverShare[0] != 4)
      return Error::New("tls: invalid server key share");
    // The peer key needs the curve before it can decode a point, so the parameters are copied from
    // our own key first. Decoding also fails for a point that is not on the curve.
    Pkey peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), serverShare.data(), serverShare.size()) != 1)
      return Error::New("tls: invalid server key share");
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // The first derive call, with a null buffer, only reports the needed size; the second writes
    // the secret and sets n to its actual length.
    size_t n = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
      return Error::New("tls: invalid server key share");
    Bytes out(n);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return Error::New("tls: invalid server key share");
    out.resize(n);
    return out;
  }

 private:
  uint16_t group_;
  Pkey key_;
  Bytes pub_;
};

// Keeps both private halves with the share that was sent, as decapsulation takes the whole key
// structure.
class HybridExchange final : public KeyExchange {
 public:
  explicit HybridExchange(tls::X25519MLKEM768ClientKey key) : key_(std::move(key)) {}
  ~HybridExchange() override {
    OPENSSL_cleanse(key_.mlkemKey.data(), key_.mlkemKey.size());
    OPENSSL_cleanse(key_.x25519Private.data(), key_.x25519Private.size());
  }
  uint16_t Group() const override { return kGroupX25519MLKEM768; }
  const Bytes& Public() const override { return key_.share; }
  Result<Bytes> Agree(ByteView serverShare) const override {
    if (serverShare.size() != tls::kX25519MLKEM768ServerShareSize) return Error::New("tls: invalid server key share");
    auto s = tls::X25519MLKEM768Decapsulate(key_, serverShare);
    if (!s) return Error::New("tls: invalid server key share");
    // The value sits inside the result wrapper, so without an explicit move it would be copied.
    return std::move(*s);
  }

 private:
  tls::X25519MLKEM768ClientKey key_;
};

// OpenSSL allocates the encoding and hands over ownership, so it is copied into a Bytes and freed
// here.
Result<Bytes> EncodedPublic(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  if (n == 0 || p == nullptr) return Error::New("tls: cannot encode the public key");
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

}  // namespace

// Lists the same groups that GenerateKeyExchange can make, so a new curve needs an entry here as
// well as in CurveName and CurvePointSize. X25519Kyber768 is not included.
bool SupportedGroup(uint16_t group) {
  return group == kGroupX25519 || group == kGroupP256 || group == kGroupP384 || group == kGroupP521 ||
         group == kGroupX25519MLKEM768;
}

Result<KeyExchangePtr> GenerateKeyExchange(uint16_t group) {
  if (group == kGroupX25519) {
    auto priv = tls::NewX25519PrivateKey();
    if (!priv) return priv.error();
    auto pub = tls::X25519PublicKey(*priv);
    if (!pub) return pub.error();
    return KeyExchangePtr(new X25519Exchange(*priv, Bytes(pub->begin(), pub->end())));
  }
  if (group == kGroupX25519MLKEM768) {
    auto k = tls::NewX25519MLKEM768ClientKey();
    if (!k) return k.error();
    return KeyExchangePtr(new HybridExchange(std::move(*k)));
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return errorf("tls: unsupported group {}", group);
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k) return Error::New("tls: key generation failed");
  auto pub = EncodedPublic(k.get());
  if (!pub) return pub.error();
  return KeyExchangePtr(new EcdhExchange(group, std::move(k), std::move(*pub)));
}

// The inverse of NewKeySharePrivate: restores a usable exchange from stored bytes. For X25519 the
// public key is recomputed from the scalar and publicShare is ignored; the other groups keep
// publicShare, so it must be the one belonging to this private key.
Result<KeyExchangePtr> KeyExchangeFromPrivate(uint16_t group, ByteView publicShare, ByteView privateKey) {
  if (group == kGroupX25519) {
    if (privateKey.size() != tls::kX25519KeySize) return Error::New("tls: bad X25519 private key");
    tls::X25519Key priv;
    std::memcpy(priv.data(), privateKey.data(), priv.size());
    auto pub = tls::X25519PublicKey(priv);
    if (!pub) return pub.error();
    return KeyExchangePtr(new X25519Exchange(priv, Bytes(pub->begin(), pub->end())));
  }
  if (group == kGroupX25519MLKEM768) {
    if (privateKey.size() != tls::mlkem768::kDecapsulationKeySize + tls::kX25519KeySize ||
        publicShare.size() != tls::kX25519MLKEM768ClientShareSize)
      return Error::New("tls: bad X25519MLKEM768 private key");
    tls::X25519MLKEM768ClientKey k;
    std::memcpy(k.mlkemKey.data(), privateKey.data(), k.mlkemKey.size());
    // The ML-KEM key comes first and the X25519 scalar follows it, at offset 2400 of 2432 bytes.
    // NewKeySharePrivate writes the same order.
    std::memcpy(k.x25519Private.data(), privateKey.data() + k.mlkemKey.size(), k.x25519Private.size());
    k.share.assign(publicShare.begin(), publicShare.end());
    return KeyExchangePtr(new HybridExchange(std::move(k)));
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return errorf("tls: unsupported group {}", group);
  if (publicShare.size() != CurvePointSize(group)) return Error::New("tls: bad EC public key");
  // The builder keeps pointers to the pushed values until OSSL_PARAM_BLD_to_param copies them, so
  // bn must not be freed earlier.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicShare.data(), publicShare.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* raw = nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) == 1;
  // Freed before ok is tested so that success and failure share one cleanup; BN_clear_free also
  // wipes the private scalar.
  OSSL_PARAM_free(params);
  BN_clear_free(bn);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return Error::New("tls: bad EC private key");
  return KeyExchangePtr(new EcdhExchange(group, Pkey(raw), Bytes(publicShare.begin(), publicShare.end())));
}

// Makes a key like GenerateKeyExchange, but returns plain bytes that can be stored beside a hello
// and given to KeyExchangeFromPrivate once the server has chosen a group.
Result<KeySharePrivate> NewKeySharePrivate(uint16_t group) {
  KeySharePrivate out;
  out.Group = group;
  if (group == kGroupX25519) {
    auto priv = tls::NewX25519PrivateKey();
    if (!priv) return priv.error();
    auto pub = tls::X25519PublicKey(*priv);
    if (!pub) return pub.error();
    out.Private.assign(priv->begin(), priv->end());
    out.Public.assign(pub->begin(), pub->end());
    return out;
  }
  if (group == kGroupX25519MLKEM768) {
    auto k = tls::NewX25519MLKEM768ClientKey();
    if (!k) return k.error();
    out.Private.assign(k->mlkemKey.begin(), k->mlkemKey.end());
    out.Private.insert(out.Private.end(), k->x25519Private.begin(), k->x25519Private.end());
    out.Public = k->share;
    return out;
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return errorf("tls: unsupported group {}", group);
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k) return Error::New("tls: key generation failed");
  auto pub = EncodedPublic(k.get());
  if (!pub) return pub.error();
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return Error::New("tls: key generation failed");
  // Takes the coordinate width from the point size, (65 - 1) / 2 = 32 for P-256. Padding keeps the
  // scalar at this width even when its leading bytes are zero.
  out.Private.resize((CurvePointSize(group) - 1) / 2);
  BN_bn2binpad(bn, out.Private.data(), static_cast<int>(out.Private.size()));
  BN_clear_free(bn);
  out.Public = std::move(*pub);
  return out;
}

// ---- signatures ----

namespace {

// What OpenSSL needs to know for one signature scheme. A null curve means that no particular curve
// is demanded.
struct SchemeInfo {
  int keyType;  // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519
  const EVP_MD* md;
  bool pss;
  const char* curve;  // TLS 1.3 binds ECDSA schemes to one curve
};

// Fills out only when it returns true, so callers must test the result before reading it.
bool Scheme(uint16_t scheme, SchemeInfo& out) {
  switch (scheme) {
    case kRSAPKCS1SHA256: out = {EVP_PKEY_RSA, EVP_sha256(), false, nullptr}; return true;
    case kRSAPKCS1SHA384: out = {EVP_PKEY_RSA, EVP_sha384(), false, nullptr}; return true;
    case kRSAPKCS1SHA512: out = {EVP_PKEY_RSA, EVP_sha512(), false, nullptr}; return true;
    case kRSAPKCS1SHA1: out = {EVP_PKEY_RSA, EVP_sha1(), false, nullptr}; return true;
    case kECDSASHA1: out = {EVP_PKEY_EC, EVP_sha1(), false, nullptr}; return true;
    // OpenSSL reports P-256 under the name "prime256v1", and CurveMatches compares text exactly,
    // so "P-256" would not match here.
    case kECDSAP256SHA256: out = {EVP_PKEY_EC, EVP_sha256(), false, "prime256v1"}; return true;
    case kECDSAP384SHA384: out = {EVP_PKEY_EC, EVP_sha384(), false, "secp384r1"}; return true;
    case kECDSAP521SHA512: out = {EVP_PKEY_EC, EVP_sha512(), false, "secp521r1"}; return true;
    case kRSAPSSRSAESHA256:
    case kRSAPSSPSSSHA256: out = {EVP_PKEY_RSA, EVP_sha256(), true, nullptr}; return true;
    case kRSAPSSRSAESHA384:
    case kRSAPSSPSSSHA384: out = {EVP_PKEY_RSA, EVP_sha384(), true, nullptr}; return true;
    case kRSAPSSRSAESHA512:
    case kRSAPSSPSSSHA512: out = {EVP_PKEY_RSA, EVP_sha512(), true, nullptr}; return true;
    // Ed25519 does its hashing internally, so OpenSSL requires a null digest.
    case kEd25519: out = {EVP_PKEY_ED25519, nullptr, false, nullptr}; return true;
    default: return false;
  }
}

// Folds PSS-only RSA keys into plain RSA so that one table entry fits both; KeyMatchesScheme tells
// them apart again afterwards.
int KeyType(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_RSA_PSS ? EVP_PKEY_RSA : id;
}

bool CurveMatches(EVP_PKEY* key, const char* curve) {
  if (curve == nullptr) return true;
  char name[64] = {0};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) return false;
  return std::strcmp(name, curve) == 0;
}

}  // namespace

// TLS 1.3 adds limits that 1.2 lacks: no PKCS#1 v1.5 RSA, no ECDSA with SHA-1, and a fixed curve
// per ECDSA scheme. A P-384 key with kECDSAP256SHA256 thus passes when tls13 is false and fails
// when it is true.
bool KeyMatchesScheme(evp_pkey_st* key, uint16_t scheme, bool tls13) {
  SchemeInfo info;
  if (!Scheme(scheme, info) || key == nullptr) return false;
  if (tls13 && ((info.keyType == EVP_PKEY_RSA && !info.pss) || scheme == kECDSASHA1)) return false;
  if (KeyType(key) != info.keyType) return false;
  if (tls13 && info.keyType == EVP_PKEY_EC && !CurveMatches(key, info.curve)) return false;
  // PSS-only keys (rsa_pss_pss_*) cannot make rsae signatures and back.
  bool pssKey = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
  // The key kind and the scheme family must agree both ways. An ordinary RSA key gives pssKey
  // false, and kRSAPSSPSSSHA256 makes the right side true, so the pair is refused. The range test
  // depends on the three codes being consecutive.
  if (info.pss && pssKey != (scheme >= kRSAPSSPSSSHA256 && scheme <= kRSAPSSPSSSHA512)) return false;
  return true;
}

// Takes the unhashed signed content, as OpenSSL applies the scheme's digest itself. Scheme is
// looked up before the key check so that an unknown scheme gets its own error.
Status VerifySignature(evp_pkey_st* key, uint16_t scheme, ByteView data, ByteView sig, bool tls13) {
  SchemeInfo info;
  if (!Scheme(scheme, info)) return Error::New("tls: unsupported signature algorithm");
  if (!KeyMatchesScheme(key, scheme, tls13)) return Error::New("tls: invalid signature algorithm for the certificate");
  MdCtx ctx(EVP_MD_CTX_new());
  // Points into ctx, which owns it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, info.md, nullptr, key) != 1)
    return Error::New("tls: invalid signature");
  // PSS needs the padding set before the salt length and MGF1 digest, which OpenSSL accepts only
  // in that mode. TLS fixes the salt to the digest length, 32 bytes for SHA-256.
  if (info.pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.md) != 1)
      return Error::New("tls: invalid signature");
  }
  // The one-shot call is needed because Ed25519 has no incremental form. Comparing with 1 rejects
  // both 0, a mismatch, and negative values, which are errors.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
    return Error::New("tls: invalid signature by the server certificate");
  return Status{};
}

// Uses the same settings as VerifySignature, so PSS parameters must be changed in both. The key is
// not matched against the scheme's TLS rules here; KeyMatchesScheme answers that.
Result<Bytes> Sign(evp_pkey_st* key, uint16_t scheme, ByteView data) {
  SchemeInfo info;
  if (!Scheme(scheme, info)) return Error::New("tls: unsupported signature algorithm");
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, info.md, nullptr, key) != 1)
    return Error::New("tls: cannot sign with the client certificate");
  if (info.pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.md) != 1)
      return Error::New("tls: cannot sign with the client certificate");
  }
  // The first call reports an upper bound and the second the real length. ECDSA signatures are DER
  // encoded and vary in size, for P-256 up to 72 bytes and often 70 or 71, so the final resize
  // drops unused bytes.
  size_t n = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    return Error::New("tls: cannot sign with the client certificate");
  Bytes out(n);
  if (EVP_DigestSign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1)
    return Error::New("tls: cannot sign with the client certificate");
  out.resize(n);
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
}

}  // namespace krav::component::utls
