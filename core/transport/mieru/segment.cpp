/*
 * Seals and opens the pieces of a mieru stream with XChaCha20-Poly1305, and reads the settings and
 * datagram addresses that go with them. UserKey gives the key. Seal uses the caller's NonceCounter
 * and steps it, while Open only reads the nonce it is given, so a receiver that counts nonces has
 * to step its own counter once per opened text. SealHeader and OpenHeader pass the type and length
 * through the same pair. No function here keeps state between calls.
 */
#include "transport/mieru/segment.hpp"

#include "common/structure/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace krav::transport::mieru {

namespace {
constexpr std::string_view kKeyContext = "tarvix mieru v1";
constexpr size_t kMaxPattern = 256;
void ensureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
}
}  // namespace

std::vector<uint8_t> Seal(const Key& key, NonceCounter& nonce, std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + kTagSize);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             nonce.n.data(), key.data());
  // Stepping after the seal keeps one key and nonce pair from covering two texts, which would
  // break this cipher.
  nonce.Next();
  out.resize(size_t(n));
  return out;
}

bool Open(const Key& key, const std::array<uint8_t, kNonceSize>& nonce, std::span<const uint8_t> sealed,
          std::span<uint8_t> plain) {
  // The tag size is tested first because the subtraction would wrap on shorter input. 100 sealed
  // bytes need room for 84.
  if (sealed.size() < kTagSize || plain.size() < sealed.size() - kTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data(), sealed.size(), nullptr,
                                                    0, nonce.data(), key.data()) == 0;
}

std::vector<uint8_t> SealHeader(const Key& key, NonceCounter& nonce, SegmentHeader h) {
  // The length goes out big-endian, so 300 becomes 01 2C. kMaxPayload is not applied here but in
  // OpenHeader.
  std::array<uint8_t, 3> plain = {uint8_t(h.Type), uint8_t(h.Length >> 8), uint8_t(h.Length)};
  return Seal(key, nonce, plain);
}

Key UserKey(std::string_view user, std::string_view password) {
  ensureSodium();
  std::string material(kKeyContext);
  // The zero bytes keep name and password apart: without them "ab" with "c" and "a" with "bc"
  // would hash the same text.
  material += '\0';
  material += user;
  material += '\0';
  material += password;
  Key k{};
  crypto_generichash(k.data(), k.size(), reinterpret_cast<const uint8_t*>(material.data()), material.size(), nullptr,
                     0);
  return k;
}

// libsodium counts little-endian, first byte fastest: FF 00 becomes 00 01.
void NonceCounter::Next() { sodium_increment(n.data(), n.size()); }

Result<SegmentHeader> OpenHeader(const Key& key, const std::array<uint8_t, kNonceSize>& nonce,
                                 std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealedHeaderSize) return Error::New("mieru: short segment header");
  std::array<uint8_t, 3> h{};
  if (!Open(key, nonce, sealed.first(kSealedHeaderSize), h)) return Error::New("mieru: segment fails authentication");
  if (h[0] < uint8_t(SegmentType::Open) || h[0] > uint8_t(SegmentType::Reply))
    return errorf("mieru: unknown segment type {}", h[0]);
  uint16_t len = uint16_t(h[1] << 8 | h[2]);
  // Two bytes can say up to 65535, so the cap of 16384 has to be tested. A length of zero passes.
  if (len > kMaxPayload) return errorf("mieru: segment of {} bytes exceeds {}", len, kMaxPayload);
  return SegmentHeader{SegmentType(h[0]), len};
}

int MultiplexingLevel(std::string_view name) {
  // The position in the list is the level, so the order matters: MULTIPLEXING_OFF gives 1 and
  // MULTIPLEXING_HIGH gives 4.
  constexpr std::string_view names[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                        "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
  for (int i = 0; i < 5; ++i)
    if (names[i] == name) return i;
  return -1;
}

int HandshakeMode(std::string_view name) {
  constexpr std::string_view names[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};
  for (int i = 0; i < 3; ++i)
    if (names[i] == name) return i;
  return -1;
}

Result<std::vector<uint8_t>> DecodeTrafficPattern(std::string_view text) {
  return structure::text::DecodeBase64(text);
}

Error ValidateTrafficPattern(std::span<const uint8_t> pattern) {
  if (pattern.empty()) return Error::New("traffic pattern is empty");
  if (pattern.size() > kMaxPattern) return errorf("traffic pattern is longer than {} bytes", kMaxPattern);
  return Error();
}

Result<DatagramSegment> DecodeDatagramSegment(std::span<const uint8_t> seg) {
  const Error bad = Error::New("mieru: bad datagram address");
  if (seg.empty()) return bad;
  DatagramSegment d;
  // Each accepted case leaves off on the first port byte: 5 after an IPv4 address, 17 after an
  // IPv6 one.
  size_t off = 1;
  switch (seg[0]) {
    case 1:
      if (seg.size() < 1 + 4 + 2) return bad;
      d.ip = IpAddr::V4(seg[1], seg[2], seg[3], seg[4]);
      off += 4;
      break;
    case 4: {
      if (seg.size() < 1 + 16 + 2) return bad;
      std::array<uint8_t, 16> a{};
      std::copy_n(seg.begin() + 1, 16, a.begin());
      d.ip = IpAddr::V6(a).Unmap();
      off += 16;
      break;
    }
    case 3: {
      if (seg.size() < 2) return bad;
      size_t n = seg[1];
      // The name "ab" with port 53 is 03 02 61 62 00 35: n is 2, six bytes are needed and off
      // becomes 4.
      if (n == 0 || seg.size() < 2 + n + 2) return bad;
      d.host.assign(reinterpret_cast<const char*>(seg.data() + 2), n);
      off += 1 + n;
      break;
    }
    default:
      return bad;
  }
  d.port = uint16_t(seg[off] << 8 | seg[off + 1]);
  d.payload = seg.subspan(off + 2);
  return d;
}

}  // namespace krav::transport::mieru
