// kcptun's packet header: nonce(16) and CRC-32 (IEEE, LE) of what follows,
// the whole packet then encrypted. With the "null" cipher there is neither.
#pragma once

#include "transport/kcptun/crypt.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krav::transport::kcptun {

inline constexpr size_t kNonceSize = 16, kCrcSize = 4, kCryptHeaderSize = 20;

// Counters of one process, for tests and diagnostics.
struct Snmp {
  std::atomic<uint64_t> fecRecovered{0}, inCsumErrors{0}, inPkts{0}, outPkts{0};
};
Snmp& DefaultSnmp();

// Opens a received packet in place (decrypt, check the CRC) and gives what
// follows the header; empty when it fails. A null block passes it whole.
std::span<uint8_t> OpenPacket(const BlockCrypt* block, std::span<uint8_t> pkt);
// With a block: fills the nonce, sets the CRC and encrypts the packet.
void SealPacket(const BlockCrypt* block, std::span<uint8_t> pkt);

}  // namespace krav::transport::kcptun
