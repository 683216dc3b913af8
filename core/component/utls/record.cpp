#include "component/utls/record.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace krav::component::utls {

namespace {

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
};

constexpr size_t kTagSize = 16;
constexpr size_t kExplicitNonceSize = 8;

const EVP_CIPHER* Cipher(const CipherSuite& s) {
  if (s.ChaCha) return EVP_chacha20_poly1305();
  return s.KeyLen == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

const CipherSuite* LookupCipherSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.ID == id) return &s;
  return nullptr;
}

Result<std::optional<RecordHeader>> ParseRecordHeader(ByteView buf, size_t maxLength) {
  if (buf.size() < kRecordHeaderSize) return std::optional<RecordHeader>();
  RecordHeader h;
  uint8_t t = buf[0];
  if (t < 20 || t > 23) return Error::New("tls: unexpected record type");
  h.Type = static_cast<ContentType>(t);
  h.Version = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
  if (buf[1] != 3) return Error::New("tls: unexpected record version");
  h.Length = static_cast<uint16_t>(buf[3] << 8 | buf[4]);
  if (h.Length > maxLength) return Error::New("tls: oversized record received");
  return std::optional<RecordHeader>(h);
}

Bytes PlainRecords(ContentType type, uint16_t version, ByteView payload) {
  Bytes out;
  size_t off = 0;
  do {
    size_t n = std::min(kMaxPlaintext, payload.size() - off);
    out.push_back(static_cast<uint8_t>(type));
    PutU16(out, version);
    PutU16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), payload.begin() + off, payload.begin() + off + n);
    off += n;
  } while (off < payload.size());
  return out;
}

Result<std::unique_ptr<RecordCipher>> RecordCipher::New(uint16_t version, const CipherSuite& suite, ByteView key,
                                                        ByteView iv) {
  if (key.size() != suite.KeyLen || iv.size() != suite.IVLen) return Error::New("tls: bad traffic key size");
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  c->version_ = version;
  c->suite_ = &suite;
  c->key_.assign(key.begin(), key.end());
  c->iv_.assign(iv.begin(), iv.end());
  c->enc_ = EVP_CIPHER_CTX_new();
  if (c->enc_ == nullptr) return Error::New("tls: cipher setup failed");
  return c;
}

RecordCipher::~RecordCipher() {
  if (enc_) EVP_CIPHER_CTX_free(enc_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// TLS 1.3 and ChaCha20 in TLS 1.2: iv xor the sequence number; AES-GCM in
// TLS 1.2: salt || explicit nonce, which is the sequence number here.
void RecordCipher::nonce(uint8_t out[12]) const {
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
  if (SequenceExhausted()) return Error::New("tls: sequence number wraparound");
  const bool tls13 = version_ == 0x0304;
  Bytes plain(payload.begin(), payload.end());
  if (tls13) {
    plain.push_back(static_cast<uint8_t>(type));
    if (plain.size() + padding > kMaxPlaintext + 1) padding = kMaxPlaintext + 1 - plain.size();
    plain.resize(plain.size() + padding, 0);
  }
  const bool explicitNonce = !tls13 && iv_.size() == 4;
  size_t bodyLen = plain.size() + kTagSize + (explicitNonce ? kExplicitNonceSize : 0);
  Bytes out;
  out.reserve(kRecordHeaderSize + bodyLen);
  out.push_back(static_cast<uint8_t>(tls13 ? ContentType::ApplicationData : type));
  PutU16(out, 0x0303);
  PutU16(out, static_cast<uint16_t>(bodyLen));
  uint8_t n[12];
  nonce(n);
  Bytes aad;
  if (tls13) {
    aad.assign(out.begin(), out.end());
  } else {
    aad.resize(8);
    PutU64(aad.data(), seq_);
    aad.push_back(static_cast<uint8_t>(type));
    PutU16(aad, 0x0303);
    PutU16(aad, static_cast<uint16_t>(payload.size()));
  }
  if (explicitNonce) out.insert(out.end(), n + 4, n + 12);
  size_t ctOff = out.size();
  out.resize(ctOff + plain.size() + kTagSize);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(enc_, Cipher(*suite_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(enc_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(enc_, out.data() + ctOff, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(enc_, out.data() + ctOff + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + ctOff + plain.size()) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return Error::New("tls: encryption failed");
  ++seq_;
  return out;
}

Result<OpenedRecord> RecordCipher::Open(const RecordHeader& header, ByteView body) {
  const bool tls13 = version_ == 0x0304;
  if (SequenceExhausted()) return Error::New("tls: sequence number wraparound");
  if (tls13 && header.Type != ContentType::ApplicationData) return Error::New("tls: unexpected record type");
  if (body.size() > (tls13 ? kMaxCiphertext13 : kMaxCiphertext12)) return Error::New("tls: oversized record received");
  const bool explicitNonce = !tls13 && iv_.size() == 4;
  size_t overhead = kTagSize + (explicitNonce ? kExplicitNonceSize : 0);
  if (body.size() < overhead + (tls13 ? 1 : 0)) return Error::New("tls: bad record MAC");
  uint8_t n[12];
  nonce(n);
  if (explicitNonce) {
    std::memcpy(n + 4, body.data(), kExplicitNonceSize);
    body = body.subspan(kExplicitNonceSize);
  }
  size_t ctLen = body.size() - kTagSize;
  Bytes aad;
  if (tls13) {
    aad = {static_cast<uint8_t>(header.Type), static_cast<uint8_t>(header.Version >> 8),
           static_cast<uint8_t>(header.Version), static_cast<uint8_t>(header.Length >> 8),
           static_cast<uint8_t>(header.Length)};
  } else {
    aad.resize(8);
    PutU64(aad.data(), seq_);
    aad.push_back(static_cast<uint8_t>(header.Type));
    PutU16(aad, 0x0303);
    PutU16(aad, static_cast<uint16_t>(ctLen));
  }
  OpenedRecord rec;
  rec.Data.resize(ctLen);
  int len = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, body.data() + ctLen, kTagSize);
  bool ok = EVP_DecryptInit_ex(enc_, Cipher(*suite_), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(enc_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_DecryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(enc_, rec.Data.data(), &len, body.data(), static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(enc_, rec.Data.data() + len, &len) == 1;
  if (!ok) return Error::New("tls: bad record MAC");
  ++seq_;
  if (tls13) {
    // The inner type is the last non-zero byte; zeros after it are padding.
    size_t i = rec.Data.size();
    while (i > 0 && rec.Data[i - 1] == 0) --i;
    if (i == 0) return Error::New("tls: record without content type");
    uint8_t t = rec.Data[i - 1];
    if (t < 21 || t > 23) return Error::New("tls: unexpected record type");
    rec.Type = static_cast<ContentType>(t);
    rec.Data.resize(i - 1);
  } else {
    rec.Type = header.Type;
  }
  if (rec.Data.size() > kMaxPlaintext) return Error::New("tls: oversized record received");
  return rec;
}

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

Error RemoteAlertError(uint8_t d) { return errorf("remote error: tls: {}", AlertText(d)); }

}  // namespace krav::component::utls
