// Random bytes as received kcptun packets: opening (decrypt, CRC check)
// never reads outside the packet, and a packet sealed here opens to the
// same bytes under every cipher.
#include "fuzz_check.hpp"
#include "transport/kcptun/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kcptun_packet_fuzz {

using namespace krav::transport::kcptun;

int TestOneInput(const uint8_t* data, size_t size) {
  static const auto pass = PacketKey("fuzz");
  static const char* names[] = {"aes", "salsa20", "3des", "tea", "xtea", "twofish", "xor", "none"};
  if (size == 0) return 0;
  auto block = NewBlockCrypt(names[data[0] % 8], pass);
  FUZZ_CHECK(block.ok());
  std::vector<uint8_t> pkt(data + 1, data + size);
  auto rest = OpenPacket(block->get(), pkt);
  FUZZ_CHECK(rest.empty() || (rest.data() == pkt.data() + kCryptHeaderSize && rest.size() == pkt.size() - kCryptHeaderSize));
  if (size - 1 > 1500) return 0;
  std::vector<uint8_t> sealed(kCryptHeaderSize);
  sealed.insert(sealed.end(), data + 1, data + size);
  SealPacket(block->get(), sealed);
  auto opened = OpenPacket(block->get(), sealed);
  FUZZ_CHECK(opened.size() == size - 1);
  FUZZ_CHECK(std::equal(opened.begin(), opened.end(), data + 1));
  return 0;
}

}  // namespace kcptun_packet_fuzz
