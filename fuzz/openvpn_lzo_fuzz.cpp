// comp-lzo framing is outside input: any plaintext either fails or gives
// at most 65,535 bytes.
#include "fuzz_check.hpp"
#include "transport/openvpn/data_channel.hpp"

namespace openvpn_lzo_fuzz {

using namespace krav::transport::openvpn;

int TestOneInput(const uint8_t* data, size_t size) {
  auto out = lzo1xDecompressSafe(std::span<const uint8_t>(data, size));
  if (!out) return 0;
  FUZZ_CHECK(out->size() <= 65535);
  if (size > 0 && data[0] == 0xFA) FUZZ_CHECK(out->size() == size - 1);
  return 0;
}

}  // namespace openvpn_lzo_fuzz
