// Test support: TLS ClientHello messages and QUIC client Initial packets
// built byte by byte, sealed with the Initial keys (RFC 9001 section 5).
#pragma once

#include "component/sniffer/quic.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace krav::testsupport {

using ByteVec = std::vector<uint8_t>;

// Big-endian. Bits above the low 16 are dropped without notice, so every length passed here has to
// stay below 65536.
inline void Put16(ByteVec& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(ByteVec& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
// The top two bits of the first byte give the length: 00 for one byte, 01 for two, 10 for four.
// 1200 (0x04b0) becomes 0x44 0xb0. The eight-byte form is not written, so v must be below 2^30.
inline void PutVarint(ByteVec& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    Put16(b, 0x4000 | v);
  } else {
    b.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
    Put24(b, v & 0xffffff);
  }
}

struct HelloShape {
  std::string sni;           // empty: no server-name extension
  size_t padding = 0;        // bytes of an extra (padding) extension
  // Written as a single length byte. TLS allows at most 32.
  size_t sessionIdLen = 32;
  // Gives the cipher list a length of 3, which two-byte suites cannot fill, to make a malformed
  // hello.
  bool oddCiphers = false;
};

// A ClientHello handshake message (type byte, 3-byte length, body).
inline ByteVec ClientHello(const HelloShape& h) {
  ByteVec body;
  Put16(body, 0x0303);
  // A fixed random, so the same shape gives the same bytes each time.
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
  body.push_back(static_cast<uint8_t>(h.sessionIdLen));
  for (size_t i = 0; i < h.sessionIdLen; ++i) body.push_back(0xaa);
  if (h.oddCiphers) {
    Put16(body, 3);
    body.insert(body.end(), {0x13, 0x01, 0x13});
  } else {
    Put16(body, 4);
    body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  }
  body.push_back(1);
  body.push_back(0);
  ByteVec ext;
  if (!h.sni.empty()) {
    // Three nested lengths: for an 11-byte name the extension is 16, the name list 14 and the name
    // itself 11.
    Put16(ext, 0);
    Put16(ext, h.sni.size() + 5);
    Put16(ext, h.sni.size() + 3);
    ext.push_back(0);
    Put16(ext, h.sni.size());
    ext.insert(ext.end(), h.sni.begin(), h.sni.end());
  }
  Put16(ext, 43);  // supported_versions: TLS 1.3
  Put16(ext, 3);
  ext.insert(ext.end(), {2, 0x03, 0x04});
  if (h.padding) {
    Put16(ext, 21);
    Put16(ext, h.padding);
    ext.insert(ext.end(), h.padding, 0);
  }
  // The extensions are gathered apart because their total length has to come before them.
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  ByteVec msg{1};
  Put24(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in one TLS handshake record.
inline ByteVec TlsRecord(const ByteVec& handshake) {
  ByteVec r{0x16, 0x03, 0x01};
  Put16(r, handshake.size());
  r.insert(r.end(), handshake.begin(), handshake.end());
  return r;
}

inline ByteVec CryptoFrame(uint64_t offset, const uint8_t* data, size_t n) {
  ByteVec f{0x06};
  PutVarint(f, offset);
  PutVarint(f, n);
  f.insert(f.end(), data, data + n);
  return f;
}

struct InitialShape {
  uint32_t version = component::sniffer::kQuicVersion1;
  ByteVec dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  ByteVec scid{0x01, 0x02, 0x03, 0x04};
  uint32_t packetNumber = 2;
  // 1 to 4: the header stores pnLen - 1 in two bits.
  size_t pnLen = 4;
  uint8_t longType = 0;     // 0 Initial, 2 Handshake
  size_t padTo = 1200;      // the datagram's size at least
};

// A protected client Initial packet carrying frames.
inline ByteVec SealInitial(const InitialShape& s, ByteVec frames) {
  // Versions the sniffer does not know are sealed with the version 1 keys.
  auto keys = component::sniffer::DeriveQuicInitialKeys(s.version, s.dcid);
  if (!keys.ok()) keys = component::sniffer::DeriveQuicInitialKeys(component::sniffer::kQuicVersion1, s.dcid);
  if (!keys.ok()) throw std::runtime_error(keys.error().Message());
  // Long-header form and fixed bit, then the type, then the packet number length less one: 0xc3
  // for an Initial with pnLen 4.
  ByteVec head{static_cast<uint8_t>(0xc0 | s.longType << 4 | (s.pnLen - 1))};
  for (int i = 3; i >= 0; --i) head.push_back(static_cast<uint8_t>(s.version >> (8 * i)));
  head.push_back(static_cast<uint8_t>(s.dcid.size()));
  head.insert(head.end(), s.dcid.begin(), s.dcid.end());
  head.push_back(static_cast<uint8_t>(s.scid.size()));
  head.insert(head.end(), s.scid.begin(), s.scid.end());
  if (s.longType == 0) PutVarint(head, 0);  // token
  // With the defaults head is 20 bytes, so fixed is 20 + 2 + 4 + 16 = 42 and short frames grow to
  // 1158 zero bytes (PADDING frames), 1200 in all. This must precede the length field, which
  // counts the padding.
  size_t fixed = head.size() + 2 + s.pnLen + 16;
  if (fixed + frames.size() < s.padTo) frames.resize(s.padTo - fixed, 0);
  // Covers packet number, payload and tag, and keeps to the two-byte form that fixed counted on,
  // so the sum must stay below 16384.
  Put16(head, 0x4000 | (s.pnLen + frames.size() + 16));
  const size_t pnOffset = head.size();
  for (size_t i = s.pnLen; i-- > 0;) head.push_back(static_cast<uint8_t>(s.packetNumber >> (8 * i)));

  uint8_t nonce[12];
  std::copy(keys->iv.begin(), keys->iv.end(), nonce);
  // The nonce takes the whole packet number, even where pnLen sends only its low bytes.
  for (size_t i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<uint8_t>(s.packetNumber >> (8 * (3 - i)));
  ByteVec out = head;
  out.resize(head.size() + frames.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys->key.data(), nonce);
  // The header is authenticated as it stands before masking, so header protection has to come
  // after sealing.
  EVP_EncryptUpdate(c, nullptr, &len, head.data(), static_cast<int>(head.size()));
  EVP_EncryptUpdate(c, out.data() + head.size(), &len, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(c, out.data() + head.size() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + head.size() + frames.size());
  EVP_CIPHER_CTX_free(c);

  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys->hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  // The sample starts four bytes after the packet number's start whatever pnLen is, since a
  // receiver does not know that length yet.
  EVP_EncryptUpdate(c, mask, &len, out.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  // Only the low four bits are masked in a long header; form and type stay readable.
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < s.pnLen; ++i) out[pnOffset + i] ^= mask[1 + i];
  return out;
}

// A ClientHello in one Initial packet.
inline ByteVec InitialWithHello(const InitialShape& s, const ByteVec& hello) {
  return SealInitial(s, CryptoFrame(0, hello.data(), hello.size()));
}

}  // namespace krav::testsupport
