// Random bytes as the start of a mieru underlay (nonce and sealed header):
// a forged header never opens, and a header sealed from the input's own
// fields opens to them exactly when they are within the bounds.
#include "fuzz_check.hpp"
#include "transport/mieru/segment.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace mieru_segment_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::mieru;
  static const Key key = UserKey("fuzz", "password");
  if (size < kNonceSize) return 0;
  NonceCounter nonce;
  std::memcpy(nonce.n.data(), data, kNonceSize);
  std::span<const uint8_t> rest(data + kNonceSize, size - kNonceSize);
  auto forged = OpenHeader(key, nonce.n, rest);
  FUZZ_CHECK(!forged.ok());

  if (rest.size() < 3) return 0;
  uint8_t type = rest[0];
  uint16_t length = uint16_t(rest[1] << 8 | rest[2]);
  NonceCounter sealing = nonce;
  auto sealed = SealHeader(key, sealing, {SegmentType(type), length});
  FUZZ_CHECK(sealed.size() == kSealedHeaderSize);
  auto opened = OpenHeader(key, nonce.n, sealed);
  bool inBounds = type >= uint8_t(SegmentType::Open) && type <= uint8_t(SegmentType::Reply) && length <= kMaxPayload;
  FUZZ_CHECK(opened.ok() == inBounds);
  if (opened.ok()) FUZZ_CHECK(uint8_t(opened->Type) == type && opened->Length == length);
  // The next nonce does not open it.
  FUZZ_CHECK(!OpenHeader(key, sealing.n, sealed).ok());
  return 0;
}

}  // namespace mieru_segment_fuzz
