/*
 * Seals and opens the chunks of one body direction. Body::New turns the security and option bits
 * into ciphers and counters; a writer then calls Seal for each chunk, and a reader calls OpenSize
 * followed by OpenBody with the Size it got. The SHAKE stream, nonce counters and CFB keystream
 * move forward as chunks pass, so both ends must handle the same chunks in the same order, and a
 * skipped or repeated call garbles what follows.
 */
#include "transport/vmess/body.hpp"

#include "transport/shadowsocks/crypto.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace krav::transport::vmess {

namespace ss = transport::shadowsocks;

namespace {

// Allocated once and never freed, so the reference stays valid even during static destruction at
// exit.
const Error& errLength() {
  static const Error& e = *new Error(Error::New("invalid chunk length"));
  return e;
}
const Error& errOpen() {
  static const Error& e = *new Error(Error::New("failed to open chunk"));
  return e;
}

// 16-bit counter in front of bytes 2..11 of the IV.
struct Nonce {
  uint8_t bytes[12];
  uint16_t count = 0;
  explicit Nonce(const Key16& iv) { std::memcpy(bytes, iv.data(), 12); }
  // Overwrites the first two IV bytes with the count, so count 258 gives bytes 1 and 2. The
  // pointer refers to this object's own buffer, which the following call changes.
  const uint8_t* next() {
    bytes[0] = uint8_t(count >> 8);
    bytes[1] = uint8_t(count);
    ++count;
    return bytes;
  }
};

}  // namespace

struct Body::Impl {
  Security security;
  Transfer transfer;
  bool masking = false, padding = false, authLength = false;
  std::optional<ShakeStream> shake;
  std::unique_ptr<ss::AEAD> aead;
  std::unique_ptr<ss::AEAD> lengthAead;
  std::optional<Nonce> nonce, lengthNonce;
  std::unique_ptr<ss::Keystream> cfb;
  // Bytes the security adds to each payload: 16 for the AEAD tag, 4 for the FNV hash, otherwise 0.
  size_t overhead = 0;
  std::function<void(std::span<uint8_t>)> rand;
};

BodyParams RequestBody(const Session& s) {
  return {s.security, s.option, s.command == kCommandUDP ? Transfer::Packet : Transfer::Stream,
          s.requestKey, s.requestIV, s.requestKey, s.requestIV, nullptr};
}

BodyParams ResponseBody(const Session& s) {
  return {s.security, s.option, s.command == kCommandUDP ? Transfer::Packet : Transfer::Stream,
          s.responseKey, s.responseIV, s.requestKey, s.requestIV, nullptr};
}

Body::~Body() = default;

Result<std::unique_ptr<Body>> Body::New(const BodyParams& p, bool decrypt) {
  std::unique_ptr<Body> b(new Body());
  b->impl_ = std::make_unique<Impl>();
  Impl& m = *b->impl_;
  m.security = p.security;
  m.transfer = p.transfer;
  m.rand = p.rand;
  b->chunked_ = (p.option & kOptionChunkStream) != 0 && p.security != Security::Zero;
  m.masking = (p.option & kOptionChunkMasking) != 0;
  // Padding needs the SHAKE stream; a none body of a stream carries none.
  m.padding = m.masking && (p.option & kOptionGlobalPadding) != 0 &&
              !(p.security == Security::None && p.transfer == Transfer::Stream);
  // One stream supplies both the padding lengths and the length masks, which makes the order of
  // draws part of the format.
  if (m.masking) m.shake.emplace(p.iv);
  switch (p.security) {
    case Security::AES128GCM:
    case Security::ChaCha20Poly1305: {
      bool gcm = p.security == Security::AES128GCM;
      auto key = gcm ? std::vector<uint8_t>(p.key.begin(), p.key.end())
                     : [&] { auto k = ChaChaKey(p.key); return std::vector<uint8_t>(k.begin(), k.end()); }();
      auto a = ss::NewAEAD(gcm ? ss::AeadKind::AesGcm : ss::AeadKind::ChaCha20Poly1305, key);
      if (!a.ok()) return a.error();
      m.aead = std::move(*a);
      m.nonce.emplace(p.iv);
      m.overhead = 16;
      if (p.option & kOptionAuthenticatedLength) {
        Key16 lk = KDF16(p.requestKey, {"auth_len"});
        auto lkey = gcm ? std::vector<uint8_t>(lk.begin(), lk.end())
                        : [&] { auto k = ChaChaKey(lk); return std::vector<uint8_t>(k.begin(), k.end()); }();
        auto la = ss::NewAEAD(gcm ? ss::AeadKind::AesGcm : ss::AeadKind::ChaCha20Poly1305, lkey);
        if (!la.ok()) return la.error();
        m.lengthAead = std::move(*la);
        m.lengthNonce.emplace(p.requestIV);
        m.authLength = true;
        // Two length bytes and their 16-byte tag.
        b->sizeBytes_ = 18;
      }
      break;
    }
    case Security::Legacy: {
      // CFB feeds ciphertext back into the keystream, so the two ends need different modes
      // although the data is only XORed.
      auto ks = ss::NewKeystream(ss::StreamKind::AesCfb, p.key, p.iv, decrypt);
      if (!ks.ok()) return ks.error();
      m.cfb = std::move(*ks);
      m.overhead = 4;
      break;
    }
    default: break;
  }
  return b;
}

// For padded AES-GCM with plain two-byte lengths this is 16384 - 16 - 2 - 64 = 16302.
size_t Body::MaxPayload() const {
  return 16384 - impl_->overhead - sizeBytes_ - (impl_->padding ? 64 : 0);
}

// Padding is a draw modulo 64, hence at most 63. In the same setting 1000 payload bytes need at
// most 2 + 1000 + 16 + 63 = 1081.
size_t Body::MaxChunk(size_t n) const { return sizeBytes_ + n + impl_->overhead + (impl_->padding ? 63 : 0); }

// Grows out to the worst case and trims it afterwards, because the padding length is known only
// once drawn. payload must not point into out, as the resize may move its storage.
void Body::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  size_t start = out.size();
  out.resize(start + MaxChunk(payload.size()));
  out.resize(start + Seal(payload, out.data() + start));
}

size_t Body::Seal(std::span<const uint8_t> payload, uint8_t* p) {
  Impl& m = *impl_;
  // Drawn before the mask, as in OpenSize; swapping the two on one side would break every later
  // length.
  size_t padding = m.padding ? m.shake->Next() % 64 : 0;
  size_t value = payload.size() + m.overhead + padding;
  const size_t total = sizeBytes_ + value;
  if (m.authLength) {
    // The sealed length leaves out the overhead, which OpenSize adds back: payload 100, padding 10
    // and overhead 16 make value 126, sent as 110.
    size_t v = value - m.overhead;
    uint8_t two[2] = {uint8_t(v >> 8), uint8_t(v)};
    m.lengthAead->Seal(m.lengthNonce->next(), std::span<const uint8_t>(two, 2), p);
  } else {
    uint16_t mask = m.masking ? m.shake->Next() : 0;
    uint16_t v = uint16_t(value) ^ mask;
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  }
  uint8_t* body = p + sizeBytes_;
  switch (m.security) {
    case Security::AES128GCM:
    case Security::ChaCha20Poly1305: m.aead->Seal(m.nonce->next(), payload, body); break;
    case Security::Legacy: {
      uint32_t f = Fnv1a32(payload);
      for (int i = 0; i < 4; ++i) body[i] = uint8_t(f >> (24 - 8 * i));
      if (!payload.empty()) std::memcpy(body + 4, payload.data(), payload.size());
      break;
    }
    default:
      if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
      break;
  }
  if (padding > 0) {
    // Padding lies behind the sealed part and outside its tag, so OpenBody cuts it off before
    // opening.
    uint8_t* pad = body + payload.size() + m.overhead;
    if (m.rand)
      m.rand(std::span<uint8_t>(pad, padding));
    else
      RAND_bytes(pad, int(padding));
  }
  // Encrypts length, hash, payload and padding in one run, matching the reader, which decrypts the
  // length in OpenSize and the rest in OpenBody.
  if (m.cfb) m.cfb->XOR(p, total);
  return total;
}

void Body::Raw(std::span<uint8_t> data) {
  if (impl_->cfb && !data.empty()) impl_->cfb->XOR(data.data(), data.size());
}

Result<Body::Size> Body::OpenSize(std::span<uint8_t> sizeBytes) {
  Impl& m = *impl_;
  if (m.cfb) m.cfb->XOR(sizeBytes.data(), sizeBytes.size());
  Size s;
  s.padding = m.padding ? m.shake->Next() % 64 : 0;
  if (m.authLength) {
    uint8_t two[2];
    if (!m.lengthAead->Open(m.lengthNonce->next(), sizeBytes, two)) return errLength();
    s.body = (size_t(two[0]) << 8 | two[1]) + m.overhead;
  } else {
    uint16_t mask = m.masking ? m.shake->Next() : 0;
    s.body = uint16_t((sizeBytes[0] << 8 | sizeBytes[1]) ^ mask);
  }
  // Keeps the subtraction in PayloadSize from wrapping. With overhead 16 and padding 5, a body of
  // 20 is refused, 21 is the end marker and 22 carries one byte.
  if (s.body < m.overhead + s.padding) return errLength();
  s.end = s.body == m.overhead + s.padding;
  return s;
}

size_t Body::PayloadSize(const Size& size) const { return size.body - size.padding - impl_->overhead; }

// body should be exactly size.body bytes: under CFB the whole span is decrypted, and a different
// length would put the keystream out of step.
Result<std::span<uint8_t>> Body::OpenBody(std::span<uint8_t> body, const Size& size, uint8_t* dst) {
  Impl& m = *impl_;
  if (m.cfb) m.cfb->XOR(body.data(), body.size());
  std::span<uint8_t> sealed = body.first(size.body - size.padding);
  std::span<uint8_t> plain;
  switch (m.security) {
    case Security::AES128GCM:
    case Security::ChaCha20Poly1305: {
      // Opened straight into dst when given: no copy after.
      uint8_t* to = dst ? dst : sealed.data();
      if (!m.aead->Open(m.nonce->next(), sealed, to)) return errOpen();
      return std::span<uint8_t>(to, sealed.size() - 16);
    }
    case Security::Legacy: {
      // The hash covers the payload only, without its own 4 bytes or the padding.
      uint32_t f = Fnv1a32(sealed.subspan(4));
      uint32_t got = uint32_t(sealed[0]) << 24 | uint32_t(sealed[1]) << 16 | uint32_t(sealed[2]) << 8 | sealed[3];
      if (f != got) return errOpen();
      plain = sealed.subspan(4);
      break;
    }
    default: plain = sealed; break;
  }
  if (!dst) return plain;
  if (!plain.empty()) std::memcpy(dst, plain.data(), plain.size());
  return std::span<uint8_t>(dst, plain.size());
}

}  // namespace krav::transport::vmess
