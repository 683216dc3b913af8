/*
 * Builds and opens the request and response headers. A sender gets a Session from NewSession, lays
 * it out with EncodeHeaderPlain and seals it with SealAEADHeader or SealLegacyHeader. An AEAD
 * receiver calls OpenAEADHeaderFront, reads as many bytes as it names, then calls
 * OpenAEADHeaderRest and ParseHeaderPlain, which rebuilds the session keys. The AEAD response is
 * sealed and opened under keys both ends derive from the request. The functions share no state but
 * the fixed errors, so a caller passes the same front and keys to each step.
 */
#include "transport/vmess/header.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace krav::transport::vmess {

namespace {

// which is a position in errs, so entries cannot be reordered without changing the callers.
const Error& fixedError(int which) {
  static const Error* errs[] = {new Error(Error::New("invalid auth id")),
                                new Error(Error::New("failed to open header length")),
                                new Error(Error::New("failed to open header")),
                                new Error(Error::New("invalid header")),
                                new Error(Error::New("invalid header checksum")),
                                new Error(Error::New("unexpected response header")),
                                new Error(Error::New("failed to open response"))};
  return *errs[which];
}

// AES-128-GCM with additional data, 12-byte nonce, 16-byte tag.
std::vector<uint8_t> gcmSeal(const Key16& key, const uint8_t* nonce, std::span<const uint8_t> plain,
                             std::span<const uint8_t> aad) {
  std::vector<uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
  // GCM adds no bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Splits off the last 16 bytes as the tag. out is filled before the tag is checked, so its content
// must not be used when this returns false.
bool gcmOpen(const Key16& key, const uint8_t* nonce, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
             std::vector<uint8_t>& out) {
  if (sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  out.resize(n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce);
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size()));
  EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), int(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n));
  bool ok = EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

void cfb(const Key16& key, const Key16& iv, std::span<uint8_t> data, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(c, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CipherUpdate(c, data.data(), &n, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(c);
}

std::span<const uint8_t> asBytes(const Key16& k) { return k; }

}  // namespace

const Error& ErrResponseHeader() { return fixedError(5); }

// random holds the request key, the request IV and the response check byte, in that order. The
// response key and IV are hashes of the request's, so they need no sending. Option, security and
// command are left for the caller to set.
Session NewSession(std::span<const uint8_t, 33> random, bool aead) {
  Session s;
  std::memcpy(s.requestKey.data(), random.data(), 16);
  std::memcpy(s.requestIV.data(), random.data() + 16, 16);
  s.responseV = random[32];
  s.aead = aead;
  if (aead) {
    uint8_t h[32];
    unsigned n = 0;
    EVP_Digest(s.requestKey.data(), 16, h, &n, EVP_sha256(), nullptr);
    std::memcpy(s.responseKey.data(), h, 16);
    EVP_Digest(s.requestIV.data(), 16, h, &n, EVP_sha256(), nullptr);
    std::memcpy(s.responseIV.data(), h, 16);
  } else {
    unsigned n = 0;
    EVP_Digest(s.requestKey.data(), 16, s.responseKey.data(), &n, EVP_md5(), nullptr);
    EVP_Digest(s.requestIV.data(), 16, s.responseIV.data(), &n, EVP_md5(), nullptr);
  }
  return s;
}

// Moves the port to the front and renumbers the type: SOCKS 1, 3, 4 become 1, 2, 3. The bytes 3,
// 2, 'a', 'b', 0, 80 turn into 0, 80, 2, 2, 'a', 'b'. An empty result means malformed input; bytes
// after the port are ignored.
std::vector<uint8_t> AddressFromSocks(std::span<const uint8_t> socks) {
  if (socks.empty()) return {};
  size_t addrLen = 0;
  uint8_t type = 0;
  switch (socks[0]) {
    case 1: addrLen = 4; type = 1; break;
    case 4: addrLen = 16; type = 3; break;
    case 3:
      if (socks.size() < 2) return {};
      addrLen = 1 + size_t(socks[1]);
      type = 2;
      break;
    default: return {};
  }
  if (socks.size() < 1 + addrLen + 2) return {};
  std::vector<uint8_t> out;
  out.reserve(3 + addrLen);
  out.push_back(socks[1 + addrLen]);
  out.push_back(socks[2 + addrLen]);
  out.push_back(type);
  out.insert(out.end(), socks.begin() + 1, socks.begin() + 1 + long(addrLen));
  return out;
}

// The inverse of AddressFromSocks, except that an empty domain is refused. used tells how much of
// b the address took, since padding may follow; socks and used are left alone on failure.
bool AddressToSocks(std::span<const uint8_t> b, std::vector<uint8_t>& socks, size_t& used) {
  if (b.size() < 3) return false;
  size_t addrLen = 0;
  uint8_t type = 0;
  switch (b[2]) {
    case 1: addrLen = 4; type = 1; break;
    case 3: addrLen = 16; type = 4; break;
    case 2:
      if (b.size() < 4 || b[3] == 0) return false;
      addrLen = 1 + size_t(b[3]);
      type = 3;
      break;
    default: return false;
  }
  if (b.size() < 3 + addrLen) return false;
  socks.clear();
  socks.push_back(type);
  socks.insert(socks.end(), b.begin() + 3, b.begin() + 3 + long(addrLen));
  socks.push_back(b[0]);
  socks.push_back(b[1]);
  used = 3 + addrLen;
  return true;
}

// The fixed part is 38 bytes, with the IV ahead of the key, and ParseHeaderPlain reads it by those
// offsets, so both must change together.
std::vector<uint8_t> EncodeHeaderPlain(const Session& s, std::span<const uint8_t> address,
                                       std::span<const uint8_t> padding) {
  std::vector<uint8_t> out;
  out.reserve(41 + address.size() + padding.size() + 4);
  out.push_back(kVersion);
  out.insert(out.end(), s.requestIV.begin(), s.requestIV.end());
  out.insert(out.end(), s.requestKey.begin(), s.requestKey.end());
  out.push_back(s.responseV);
  out.push_back(s.option);
  // The padding length sits in the high four bits, so padding is at most 15 bytes; 5 bytes with
  // security 3 give 0x53.
  out.push_back(uint8_t(padding.size() << 4 | (uint8_t(s.security) & 0x0f)));
  out.push_back(0);
  out.push_back(s.command);
  if (s.command != kCommandMux) out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), padding.begin(), padding.end());
  uint32_t f = Fnv1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(f >> (24 - 8 * i)));
  return out;
}

// The result is the authentication ID (16 bytes), the sealed length (18), the nonce (8) and the
// sealed header. The ID and nonce go into the KDF paths of both sealed parts, so the keys change
// with them, and the ID is also authenticated with each part.
std::vector<uint8_t> SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                                    std::span<const uint8_t, 4> authRand, std::span<const uint8_t, 8> nonce) {
  Key16 authID = CreateAuthID(cmdKey, unixTime, authRand);
  std::string_view id(reinterpret_cast<const char*>(authID.data()), 16);
  std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  // The length before the tag is added, big-endian: 300 is 01 2c. Two bytes limit plain to 65535.
  uint8_t len[2] = {uint8_t(plain.size() >> 8), uint8_t(plain.size())};
  Key16 lenKey = KDF16(cmdKey, {"VMess Header AEAD Key_Length", id, cn});
  auto lenNonce = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", id, cn});
  auto sealedLen = gcmSeal(lenKey, lenNonce.data(), std::span<const uint8_t>(len, 2), asBytes(authID));
  Key16 key = KDF16(cmdKey, {"VMess Header AEAD Key", id, cn});
  auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce", id, cn});
  auto sealed = gcmSeal(key, iv.data(), plain, asBytes(authID));
  // Sized once and filled by offset (GCC 12 misreads a chain of inserts).
  std::vector<uint8_t> out(16 + sealedLen.size() + 8 + sealed.size());
  std::memcpy(out.data(), authID.data(), 16);
  std::memcpy(out.data() + 16, sealedLen.data(), sealedLen.size());
  std::memcpy(out.data() + 16 + sealedLen.size(), nonce.data(), 8);
  std::memcpy(out.data() + 24 + sealedLen.size(), sealed.data(), sealed.size());
  return out;
}

// The ID's HMAC goes out in clear and the rest is encrypted under cmdKey. unixTime itself is not
// sent, yet the IV depends on it, so a reader has to find the same second to decrypt.
std::vector<uint8_t> SealLegacyHeader(const Key16& authID, const Key16& cmdKey, std::span<const uint8_t> plain,
                                      uint64_t unixTime) {
  Key16 auth = LegacyAuth(authID, unixTime);
  std::vector<uint8_t> out(auth.begin(), auth.end());
  size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  cfb(cmdKey, LegacyHeaderIV(unixTime), std::span<uint8_t>(out).subspan(at), true);
  return out;
}

// Checks the ID first, then opens the length sealed at bytes 16 to 33, using the nonce at 34 to
// 41. sealedLength counts the tag, so a 300-byte header gives 316, the number of bytes
// OpenAEADHeaderRest expects.
Result<AEADFront> OpenAEADHeaderFront(const Key16& cmdKey, std::span<const uint8_t, kAEADHeaderFront> front) {
  Key16 authID;
  std::memcpy(authID.data(), front.data(), 16);
  AEADFront out;
  if (!OpenAuthID(cmdKey, authID, out.unixTime)) return fixedError(0);
  std::string_view id(reinterpret_cast<const char*>(front.data()), 16);
  std::string_view cn(reinterpret_cast<const char*>(front.data() + 34), 8);
  Key16 lenKey = KDF16(cmdKey, {"VMess Header AEAD Key_Length", id, cn});
  auto lenNonce = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", id, cn});
  std::vector<uint8_t> len;
  if (!gcmOpen(lenKey, lenNonce.data(), front.subspan(16, 18), front.subspan(0, 16), len) || len.size() != 2)
    return fixedError(1);
  out.sealedLength = (size_t(len[0]) << 8 | len[1]) + 16;
  return out;
}

Result<std::vector<uint8_t>> OpenAEADHeaderRest(const Key16& cmdKey, std::span<const uint8_t, kAEADHeaderFront> front,
                                                std::span<const uint8_t> rest) {
  std::string_view id(reinterpret_cast<const char*>(front.data()), 16);
  std::string_view cn(reinterpret_cast<const char*>(front.data() + 34), 8);
  Key16 key = KDF16(cmdKey, {"VMess Header AEAD Key", id, cn});
  auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce", id, cn});
  std::vector<uint8_t> plain;
  if (!gcmOpen(key, iv.data(), rest, front.subspan(0, 16), plain)) return fixedError(2);
  return plain;
}

Result<RequestHeader> ParseHeaderPlain(std::span<const uint8_t> plain, bool aead) {
  // 42 is the 38 fixed bytes plus the checksum, so the fixed offsets below are in range.
  if (plain.size() < 42 || plain[0] != kVersion) return fixedError(3);
  uint32_t f = Fnv1a32(plain.first(plain.size() - 4));
  const uint8_t* t = plain.data() + plain.size() - 4;
  if (f != (uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3])) return fixedError(4);
  // Reordered to key, IV, check byte, as NewSession takes them, so both ends derive the same
  // response keys.
  uint8_t random[33];
  std::memcpy(random, plain.data() + 17, 16);
  std::memcpy(random + 16, plain.data() + 1, 16);
  random[32] = plain[33];
  RequestHeader h;
  h.session = NewSession(std::span<const uint8_t, 33>(random, 33), aead);
  h.session.option = plain[34];
  size_t padding = plain[35] >> 4;
  h.session.security = Security(plain[35] & 0x0f);
  h.session.command = plain[37];
  size_t at = 38;
  if (h.session.command != kCommandMux) {
    std::vector<uint8_t> socks;
    size_t used = 0;
    // The last four bytes are kept out so that an address cannot run into the checksum. The SOCKS
    // copy serves to validate and measure; the address is stored in its VMess form.
    if (!AddressToSocks(plain.subspan(at, plain.size() - 4 - at), socks, used)) return fixedError(3);
    h.address.assign(plain.begin() + long(at), plain.begin() + long(at + used));
    at += used;
  }
  // The parts must fill the header exactly: a 6-byte address with 5 bytes of padding makes 38 + 6
  // + 5 + 4 = 53.
  if (at + padding + 4 != plain.size()) return fixedError(3);
  return h;
}

// Keys come from responseKey and nonces from responseIV, with nothing that varies per call, so a
// session must seal one response at most or the same nonce would repeat. A 4-byte plain gives 18 +
// 20 = 38 bytes.
std::vector<uint8_t> SealAEADResponse(const Session& s, std::span<const uint8_t> plain) {
  Key16 lenKey = KDF16(s.responseKey, {"AEAD Resp Header Len Key"});
  auto lenIV = KDF(s.responseIV, {"AEAD Resp Header Len IV"});
  uint8_t len[2] = {uint8_t(plain.size() >> 8), uint8_t(plain.size())};
  auto out = gcmSeal(lenKey, lenIV.data(), std::span<const uint8_t>(len, 2), {});
  Key16 key = KDF16(s.responseKey, {"AEAD Resp Header Key"});
  auto iv = KDF(s.responseIV, {"AEAD Resp Header IV"});
  auto body = gcmSeal(key, iv.data(), plain, {});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result includes the tag, so the caller reads exactly that many bytes and passes them to
// OpenAEADResponse.
Result<size_t> OpenAEADResponseLength(const Session& s, std::span<const uint8_t, kAEADResponseLength> sealed) {
  Key16 lenKey = KDF16(s.responseKey, {"AEAD Resp Header Len Key"});
  auto lenIV = KDF(s.responseIV, {"AEAD Resp Header Len IV"});
  std::vector<uint8_t> len;
  if (!gcmOpen(lenKey, lenIV.data(), sealed, {}, len) || len.size() != 2) return fixedError(6);
  return (size_t(len[0]) << 8 | len[1]) + 16;
}

Result<std::vector<uint8_t>> OpenAEADResponse(const Session& s, std::span<const uint8_t> sealed) {
  Key16 key = KDF16(s.responseKey, {"AEAD Resp Header Key"});
  auto iv = KDF(s.responseIV, {"AEAD Resp Header IV"});
  std::vector<uint8_t> plain;
  if (!gcmOpen(key, iv.data(), sealed, {}, plain)) return fixedError(6);
  return plain;
}

}  // namespace krav::transport::vmess
