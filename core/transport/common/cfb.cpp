/*
 * Decrypts in runs of up to 128 blocks, carrying one keystream block from each run to the next.
 */
#include "transport/common/cfb.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport {

bool CfbDecryptBlocks(EVP_CIPHER_CTX* ecb, uint8_t stream[16], uint8_t* data, size_t blocks) {
  constexpr size_t kRun = 128;
  // Slot 0 holds the carried keystream, hence the extra block.
  uint8_t run[16 * (kRun + 1)];
  std::memcpy(run, stream, 16);
  while (blocks > 0) {
    const size_t count = std::min(blocks, kRun);
    const size_t n = 16 * count;
    int len = 0;
    // E(C[0..count)) is the keystream of the blocks after the first.
    if (!EVP_CipherUpdate(ecb, run + 16, &len, data, int(n))) return false;
    // Overwrites the ciphertext, so it must follow the encryption that reads it.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t x, k;
      std::memcpy(&x, data + i, 8);
      std::memcpy(&k, run + i, 8);
      x ^= k;
      std::memcpy(data + i, &x, 8);
    }
    // With count 3, slot 3 is E(C[2]), the keystream of the next block.
    std::memcpy(run, run + n, 16);
    data += n;
    blocks -= count;
  }
  std::memcpy(stream, run, 16);
  return true;
}

}  // namespace krav::transport
