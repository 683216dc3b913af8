/*
 * Seals and opens packets in place: a random nonce first, then a CRC-32 of the payload, then the
 * payload. Opening has to decrypt before it can compare sums, and a mismatch is counted in the
 * process-wide counters.
 */
#include "transport/kcptun/packet.hpp"
#include "transport/kcptun/bytes.hpp"

#include <openssl/rand.h>
#include <zlib.h>

namespace krav::transport::kcptun {


Snmp& DefaultSnmp() {
  static Snmp s;
  return s;
}

std::span<uint8_t> OpenPacket(const BlockCrypt* block, std::span<uint8_t> pkt) {
  if (!block) return pkt;
  if (pkt.size() < kCryptHeaderSize) return {};
  block->Decrypt(pkt);
  auto data = pkt.subspan(kNonceSize);
  uint32_t sum = uint32_t(crc32(0, data.data() + kCrcSize, uInt(data.size() - kCrcSize)));
  if (sum != LoadLE32(data.data())) {
    DefaultSnmp().inCsumErrors++;
    return {};
  }
  return data.subspan(kCrcSize);
}

void SealPacket(const BlockCrypt* block, std::span<uint8_t> pkt) {
  if (!block || pkt.size() < kCryptHeaderSize) return;
  RAND_bytes(pkt.data(), int(kNonceSize));
  uint32_t sum = uint32_t(crc32(0, pkt.data() + kCryptHeaderSize, uInt(pkt.size() - kCryptHeaderSize)));
  for (int i = 0; i < 4; i++) pkt[kNonceSize + size_t(i)] = uint8_t(sum >> (8 * i));
  // Last, so that the nonce and the sum are encrypted along with the payload.
  block->Encrypt(pkt);
}

}  // namespace krav::transport::kcptun
