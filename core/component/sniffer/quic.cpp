// Reading QUIC client Initial packets: the packet protection of RFC 9001
// section 5 (and of its draft 29) and the frames of RFC 9000.
#include "component/sniffer/quic.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace krav::component::sniffer {

namespace {

// Pulls the server name out of a client's first QUIC datagrams. Read parses the long header, has
// DeriveQuicInitialKeys compute the keys from the connection ID, lifts the header protection,
// opens the payload and hands the plaintext to readFrames. CRYPTO data go through addCrypto into
// buffer_, with ranges_ recording which bytes have arrived, and tryAssemble passes the finished
// message to ReadClientHello. That state lasts from one datagram to the next, so a hello split
// over several packets can still come together.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

const Error& ErrEndOfData() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& ErrAuth() {
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

// A cursor over bytes; every read checks what is left.
struct QuicCursor {
  Bytes d;
  size_t at = 0;

  size_t left() const { return d.size() - at; }
  bool byte(uint8_t& out) {
    if (at >= d.size()) return false;
    out = d[at++];
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    at += static_cast<size_t>(n);
    return true;
  }
  // A variable-length integer (RFC 9000 section 16).
  bool varint(uint64_t& out) {
    if (at >= d.size()) return false;
    // The top two bits give the length: 1, 2, 4 or 8 bytes. For 0x44 0xd0 they are 01, so two
    // bytes are read and the value is 0x04 << 8 | 0xd0 = 1232.
    size_t len = size_t{1} << (d[at] >> 6);
    if (left() < len) return false;
    out = d[at] & 0x3f;
    for (size_t i = 1; i < len; ++i) out = out << 8 | d[at + i];
    at += len;
    return true;
  }
};

struct QuicCipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~QuicCipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-128 block: the header-protection mask.
bool AesBlock(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  thread_local QuicCipherCtx c;
  int len = 0;
  return c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1 && EVP_EncryptUpdate(c.ctx, out, &len, in, 16) == 1 &&
         len == 16;
}

// AES-128-GCM open; ciphertext ends with the 16-byte tag.
bool AesGcmOpen(const std::array<uint8_t, 16>& key, const uint8_t nonce[12], Bytes aad, Bytes sealed,
                uint8_t* out) {
  thread_local QuicCipherCtx c;
  if (!c.ctx || sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  int len = 0;
  // The order matters to OpenSSL: first the cipher, then the nonce length, then key and nonce, the
  // additional data (null output), the ciphertext, and the tag before the final call. out needs
  // room for n bytes.
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n)) != 1)
    return false;
  int fin = 0;
  // The tag is checked only here, after the plaintext has been written to out, so on false the
  // caller must not use those bytes.
  return EVP_DecryptFinal_ex(c.ctx, out + len, &fin) == 1;
}

// One HKDF step with SHA-256 through OpenSSL's KDF: extract (salt, key)
// or expand (key, info). Each thread keeps its context, with the digest set
// once: fetching it is most of the cost of a step.
bool Hkdf(int mode, Bytes key, Bytes saltOrInfo, uint8_t* out, size_t outLen) {
  struct Ctx {
    EVP_KDF_CTX* ctx = nullptr;
    Ctx() {
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
      if (kdf) ctx = EVP_KDF_CTX_new(kdf);
      EVP_KDF_free(kdf);
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (ctx && EVP_KDF_CTX_set_params(ctx, params) != 1) {
        EVP_KDF_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Ctx() { EVP_KDF_CTX_free(ctx); }
  };
  thread_local Ctx c;
  if (!c.ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT
                                                                                : OSSL_KDF_PARAM_INFO,
                                        const_cast<uint8_t*>(saltOrInfo.data()), saltOrInfo.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(c.ctx, out, outLen, params) == 1;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(Bytes secret, std::string_view label, uint8_t* out, size_t outLen) {
  constexpr std::string_view kPrefix = "tls13 ";
  // Room for a label of up to 54 bytes; a longer one needs a larger array. For "quic hp" and 16
  // output bytes it holds 00 10 0d, the 13 characters "tls13 quic hp" and 00, 17 bytes in all.
  uint8_t info[64];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(outLen >> 8);
  info[n++] = static_cast<uint8_t>(outLen);
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  for (char c : kPrefix) info[n++] = static_cast<uint8_t>(c);
  for (char c : label) info[n++] = static_cast<uint8_t>(c);
  info[n++] = 0;
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, Bytes(info, n), out, outLen);
}

}  // namespace

Result<QuicInitialKeys> DeriveQuicInitialKeys(uint32_t version, Bytes dcid) {
  Bytes salt;
  if (version == kQuicVersion1) {
    salt = kSaltV1;
  } else if (version == kQuicVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return ErrNotQUIC();
  }
  uint8_t initial[32], client[32];
  QuicInitialKeys keys;
  // The connection ID is the input key; the extracted secret gives the client secret, and that
  // gives all three keys. Only the client's direction is derived, so packets from the server would
  // fail authentication. The chain stops at the first failed step.
  if (!Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, initial, sizeof initial) ||
      !ExpandLabel(Bytes(initial), "client in", client, sizeof client) ||
      !ExpandLabel(Bytes(client), "quic hp", keys.hp.data(), keys.hp.size()) ||
      !ExpandLabel(Bytes(client), "quic key", keys.key.data(), keys.key.size()) ||
      !ExpandLabel(Bytes(client), "quic iv", keys.iv.data(), keys.iv.size()))
    return Error::New("crypto/hkdf: derivation failed");
  return keys;
}

void QuicInitialReader::Reset() {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  // done_ and host_ stay as they are.
  std::vector<uint8_t>().swap(buffer_);
  ranges_.clear();
}

Error QuicInitialReader::Read(Bytes d) {
  if (done_) return {};
  const size_t n = d.size();
  if (n > kQuicMaxDatagram) return ErrNotQUIC();
  QuicCursor c{d};
  uint8_t first = 0;
  if (!c.byte(first)) return ErrNotQUIC();
  if ((first & 0xc0) != 0xc0) return ErrNotQUICInitial();
  if (c.left() < 4) return ErrNotQUIC();
  uint32_t version = static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
                     static_cast<uint32_t>(d[3]) << 8 | d[4];
  c.at = 5;
  if (version != kQuicVersion1 && version != kQuicVersionDraft29) return ErrNotQUIC();
  uint8_t dcidLen = 0;
  if (!c.byte(dcidLen) || dcidLen == 0 || c.left() < dcidLen) return ErrNotQUIC();
  Bytes dcid = d.subspan(c.at, dcidLen);
  c.at += dcidLen;
  if ((first & 0x30) != 0) return {};  // 0-RTT, Handshake or Retry: not ours to read
  uint8_t scidLen = 0;
  if (!c.byte(scidLen) || !c.skip(scidLen)) return ErrNotQUIC();
  uint64_t tokenLen = 0;
  if (!c.varint(tokenLen) || tokenLen > n || !c.skip(tokenLen)) return ErrNotQUIC();
  uint64_t packetLen = 0;
  if (!c.varint(packetLen)) return ErrNotQUIC();
  const size_t P = c.at;

  auto keys = DeriveQuicInitialKeys(version, dcid);
  if (!keys.ok()) return keys.error();
  // The mask is computed from 16 bytes taken at P + 4, as if the packet number had its full 4
  // bytes, because its true length is still hidden. Hence P + 20 bytes are needed.
  if (n < P + 20) return ErrNotQUIC();
  uint8_t mask[16];
  if (!AesBlock(keys->hp, d.data() + P + 4, mask)) return Error::New("crypto/aes: cannot make the cipher");

  // The working buffer: the unprotected header, then the plaintext.
  thread_local std::array<uint8_t, kQuicCryptoLimit> work;
  // In a long header only the low four bits of the first byte are masked. Once they are clear, the
  // lowest two give the packet number's length less one, so L is 1 to 4.
  uint8_t head = static_cast<uint8_t>(first ^ (mask[0] & 0x0f));
  const size_t L = (head & 3) + 1;
  // The packet must hold its packet number and the 16-byte tag.
  if (packetLen > n - P || packetLen < L + 16) return ErrNotQUIC();
  // The datagram is read-only, and the authentication covers the header in its unmasked form, so
  // the header is copied and unmasked in work.
  std::memcpy(work.data(), d.data(), P + L);
  work[0] = head;
  for (size_t i = 0; i < L; ++i) work[P + i] ^= mask[1 + i];

  uint8_t nonce[12];
  std::memcpy(nonce, keys->iv.data(), 12);
  // The packet number is XORed into the end of the IV: with L = 2 it changes nonce[10] and
  // nonce[11].
  for (size_t i = 0; i < L; ++i) nonce[12 - L + i] ^= work[P + i];
  Bytes aad(work.data(), P + L);
  Bytes sealed = d.subspan(P + L, static_cast<size_t>(packetLen) - L);
  uint8_t* plain = work.data() + P + L;
  if (!AesGcmOpen(keys->key, nonce, aad, sealed, plain)) return ErrAuth();
  // The plaintext lies in the thread's shared buffer, which a later datagram overwrites; addCrypto
  // copies what must last.
  return readFrames(Bytes(plain, sealed.size() - 16));
}

Error QuicInitialReader::readFrames(Bytes plain) {
  QuicCursor c{plain};
  for (;;) {
    // Assembly waits for the end of the plaintext, so CRYPTO frames may stand in any order within
    // the packet.
    if (c.left() == 0) return tryAssemble();
    if (done_) return {};
    uint8_t type = 0;
    while (c.byte(type) && type == 0) {
    }
    if (type == 0) continue;  // only padding was left
    uint64_t v = 0;
    switch (type) {
      case 0x01: break;  // PING
      case 0x02:
      case 0x03: {  // ACK
        uint64_t count = 0;
        if (!c.varint(v) || !c.varint(v) || !c.varint(count) || !c.varint(v)) return ErrEndOfData();
        for (uint64_t i = 0; i < count; ++i)
          if (!c.varint(v) || !c.varint(v)) return ErrEndOfData();
        if (type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!c.varint(v)) return ErrEndOfData();
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = 0, length = 0;
        if (!c.varint(offset) || !c.varint(length)) return ErrEndOfData();
        if (length > c.left()) return ErrEndOfData();
        // offset is tested first so that the subtraction cannot wrap. With offset 16000, 384 bytes
        // still fit and a length of 500 is refused.
        if (offset > kQuicCryptoLimit || length > kQuicCryptoLimit - offset) return ErrShortBuffer();
        Error err = addCrypto(offset, plain.subspan(c.at, static_cast<size_t>(length)));
        if (err) return err;
        c.at += static_cast<size_t>(length);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t reason = 0;
        if (!c.varint(v) || !c.varint(v) || !c.varint(reason)) return ErrEndOfData();
        if (!c.skip(reason)) return ErrEndOfData();
        break;
      }
      default: return ErrNotQUICInitial();
    }
  }
}

Error QuicInitialReader::addCrypto(uint64_t offset, Bytes data) {
  if (done_) return {};
  const size_t end = static_cast<size_t>(offset) + data.size();
  if (buffer_.capacity() < kQuicCryptoLimit) buffer_.reserve(kQuicCryptoLimit);
  // Growing fills a gap with zeros; only ranges_ tells them from received bytes.
  if (end > buffer_.size()) buffer_.resize(end);
  std::copy(data.begin(), data.end(), buffer_.begin() + static_cast<ptrdiff_t>(offset));
  ranges_.emplace_back(offset, end);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges_) {
    // Touching ranges join as well as overlapping ones: [0,100) and [100,250) become [0,250),
    // while [0,100) and [150,200) stay apart. Because the ranges are sorted, comparing with the
    // last merged one is enough.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  return {};
}

Error QuicInitialReader::tryAssemble() {
  if (done_) return {};
  // Anything but a single range from 0 to the buffer's end means a hole. That is no error, so a
  // later datagram can fill it.
  if (ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != buffer_.size()) return {};
  // The message starts with a type byte and a three-byte length, and the total must match exactly.
  // Length bytes 00 02 00 mean 512, so 516 bytes are awaited.
  if (buffer_.size() <= 4 || buffer_.size() != 4 + (size_t{buffer_[2]} << 8 | buffer_[3])) return {};
  auto host = ReadClientHello(buffer_);
  if (!host.ok()) return host.error();
  host_ = std::move(*host);
  done_ = true;
  return {};
}

}  // namespace krav::component::sniffer
